// The shared core of the groupware sections: the shell's request function and
// dictionary, the collection list, remembered choices, links, date ranges,
// time zones, the caller directory of the softphone, and the small page
// helpers every section draws with. The pure rules also load under node.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(root);
  else root.QueltGroupware = factory(root);
})(typeof self !== 'undefined' ? self : this, function (root) {
  'use strict';

  // ---- pure rules ---------------------------------------------------------------

  // Letters that do not decompose into a base letter and a mark.
  const FOLD = { ø: 'o', æ: 'ae', œ: 'oe', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ß: 'ss', ı: 'i', ħ: 'h', ŧ: 't', ŋ: 'n', ĸ: 'k' };
  const FOLD_RE = /[øæœłđðþßıħŧŋĸ]/g;

  // Lower case without diacritics, for searching and sorting.
  function fold(text) {
    return String(text == null ? '' : text)
      .toLowerCase()
      .normalize('NFKD')
      .replace(/[\u0300-\u036f]/g, '')
      .replace(FOLD_RE, (c) => FOLD[c]);
  }

  // The jump-bar letter of a name: A to Z, else "#".
  function letterOf(name) {
    const c = fold(String(name || '').trim()).charAt(0).toUpperCase();
    return c >= 'A' && c <= 'Z' ? c : '#';
  }
  const LETTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ#'.split('');

  const digitsOf = (n) => String(n || '').replace(/\D/g, '');
  // Equal digit strings, or, when the shorter has at least 7 digits, equal
  // last min(9, shorter) digits.
  function numbersMatch(a, b) {
    const x = digitsOf(a);
    const y = digitsOf(b);
    if (!x || !y) return false;
    if (x === y) return true;
    const shorter = Math.min(x.length, y.length);
    if (shorter < 7) return false;
    const k = Math.min(9, shorter);
    return x.slice(-k) === y.slice(-k);
  }

  function contactName(c) {
    if (!c) return '';
    const fn = String(c.fn || '').trim();
    if (fn) return fn;
    const both = [c.first, c.last].map((s) => String(s || '').trim()).filter(Boolean).join(' ');
    return both || String(c.org || '').trim();
  }

  const isPersonal = (href) => /\/personal\/?$/.test(String(href || ''));

  // The remembered collection if still listed; else the personal one; else
  // the first writable; else the first.
  function pickCollection(list, remembered) {
    const all = Array.isArray(list) ? list.filter((c) => c && c.href) : [];
    return (
      all.find((c) => c.href === remembered) ||
      all.find((c) => isPersonal(c.href)) ||
      all.find((c) => c.writable) ||
      all[0] ||
      null
    );
  }

  const REMINDER_CHOICES = [0, 5, 10, 15, 30, 60, 120, 1440, 2880, 10080];
  // The choices of a reminder select, with a stored value outside the list
  // offered as an option of its own.
  function reminderChoices(stored) {
    const out = REMINDER_CHOICES.slice();
    const n = Number(stored);
    if (stored !== undefined && stored !== null && stored !== '' && Number.isFinite(n) && !out.includes(n)) {
      out.push(n);
      out.sort((a, b) => a - b);
    }
    return out;
  }

  // The local range of a mode around a day: day, Monday to Sunday, or the
  // month, from 00:00:00.000 of the first day to 23:59:59.999 of the last.
  function range(mode, day) {
    const d = new Date(day);
    let first;
    let last;
    if (mode === 'day') {
      first = new Date(d.getFullYear(), d.getMonth(), d.getDate());
      last = first;
    } else if (mode === 'month') {
      first = new Date(d.getFullYear(), d.getMonth(), 1);
      last = new Date(d.getFullYear(), d.getMonth() + 1, 0);
    } else {
      const back = (d.getDay() + 6) % 7;
      first = new Date(d.getFullYear(), d.getMonth(), d.getDate() - back);
      last = new Date(first.getFullYear(), first.getMonth(), first.getDate() + 6);
    }
    return {
      from: new Date(first.getFullYear(), first.getMonth(), first.getDate(), 0, 0, 0, 0),
      to: new Date(last.getFullYear(), last.getMonth(), last.getDate(), 23, 59, 59, 999),
    };
  }

  // One whole unit of the mode forward (n = 1) or back (n = -1).
  function shift(mode, day, n) {
    const d = new Date(day);
    if (mode === 'day') return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
    if (mode === 'month') return new Date(d.getFullYear(), d.getMonth() + n, 1);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 7 * n);
  }

  const pad = (n, w = 2) => String(n).padStart(w, '0');
  const ymd = (d) => d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  const hm = (d) => pad(d.getHours()) + ':' + pad(d.getMinutes());

  // A date-only value ("2026-03-29") as its local midnight; any other
  // instant as written. Null when it does not parse.
  function parseWhen(value) {
    const s = String(value || '').trim();
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
    if (m) return new Date(+m[1], +m[2] - 1, +m[3]);
    if (!s) return null;
    const t = Date.parse(s);
    return Number.isFinite(t) ? new Date(t) : null;
  }
  const isDateOnly = (v) => /^\d{4}-\d{2}-\d{2}$/.test(String(v || '').trim());

  // ---- time zones ------------------------------------------------------------------
  const partsCache = new Map();
  function zoneFormat(tz) {
    let f = partsCache.get(tz);
    if (!f) {
      f = new Intl.DateTimeFormat('en-US', { timeZone: tz, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' });
      partsCache.set(tz, f);
    }
    return f;
  }
  function validZone(tz) {
    if (!tz) return false;
    try {
      zoneFormat(tz);
      return true;
    } catch (e) {
      return false;
    }
  }
  function localZone() {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
    } catch (e) {
      return 'UTC';
    }
  }
  // The wall clock of an instant in a zone.
  function wallOf(ms, tz) {
    const p = {};
    for (const x of zoneFormat(tz).formatToParts(new Date(ms))) p[x.type] = x.value;
    return { y: +p.year, mo: +p.month, d: +p.day, h: +p.hour % 24, mi: +p.minute, s: +p.second };
  }
  function offsetAt(ms, tz) {
    const w = wallOf(ms, tz);
    return Date.UTC(w.y, w.mo - 1, w.d, w.h, w.mi, w.s) - Math.floor(ms / 1000) * 1000;
  }
  // The instant of a wall-clock date and time in a zone (a time skipped by a
  // daylight-saving change moves forward, as clocks do).
  function zonedToInstant(date, time, tz) {
    const [y, mo, d] = String(date).split('-').map(Number);
    const [h, mi] = String(time || '00:00').split(':').map(Number);
    const guess = Date.UTC(y, mo - 1, d, h || 0, mi || 0);
    if (!validZone(tz)) return new Date(y, mo - 1, d, h || 0, mi || 0);
    let t = guess - offsetAt(guess, tz);
    t = guess - offsetAt(t, tz);
    return new Date(t);
  }
  function instantToZoned(value, tz) {
    const when = parseWhen(value);
    if (!when) return { date: '', time: '' };
    if (!validZone(tz)) return { date: ymd(when), time: hm(when) };
    const w = wallOf(when.getTime(), tz);
    return { date: w.y + '-' + pad(w.mo) + '-' + pad(w.d), time: pad(w.h) + ':' + pad(w.mi) };
  }
  function zones(extra) {
    let all = [];
    try {
      all = Intl.supportedValuesOf('timeZone');
    } catch (e) {
      all = ['UTC', 'Europe/Rome', 'Europe/London', 'America/New_York'];
    }
    for (const z of [extra, localZone(), 'UTC']) if (z && !all.includes(z)) all = [z].concat(all);
    return all;
  }

  // ---- reminders ------------------------------------------------------------------
  const alarmKey = (href, start, at) => href + '|' + start + '|' + at;

  // The alarms of events: one per reminder instant.
  function alarmsOf(events, calendarName) {
    const out = [];
    for (const ev of events || []) {
      if (!ev || !Array.isArray(ev.reminders)) continue;
      for (const r of ev.reminders) {
        const at = r && parseWhen(r.at);
        if (!at) continue;
        out.push({ key: alarmKey(ev.href, ev.start, r.at), at: at.getTime(), event: ev, calendar: calendarName });
      }
    }
    return out;
  }

  // What to do with an alarm now: 'wait', 'announce', or 'skip' (more than
  // 15 minutes late: recorded as announced without a notification).
  function alarmDecision(alarm, now, shown) {
    if (shown && Object.prototype.hasOwnProperty.call(shown, alarm.key)) return 'done';
    if (alarm.at > now) return 'wait';
    return now - alarm.at > 15 * 60000 ? 'skip' : 'announce';
  }

  function pruneShown(shown, now) {
    const out = {};
    for (const [k, v] of Object.entries(shown || {})) if (Number(v) > now - 7 * 86400000) out[k] = v;
    return out;
  }
  // What was announced, kept in the page's storage under key.
  function loadShown(key) {
    try {
      const v = JSON.parse(localStorage.getItem(key) || '{}');
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }
  function saveShown(key, shown) {
    try {
      localStorage.setItem(key, JSON.stringify(shown));
    } catch (e) {
      /* not kept: at worst something is announced again */
    }
  }

  // ---- tasks ------------------------------------------------------------------------
  // The due instant: an all-day date counts as its local midnight. Null when
  // undated or unreadable.
  function taskDue(task) {
    const v = task && task.due;
    if (!v) return null;
    if (isDateOnly(v)) return parseWhen(v);
    const d = parseWhen(v);
    if (d && task.allDay) return new Date(d.getFullYear(), d.getMonth(), d.getDate());
    return d;
  }
  function taskOverdue(task, now) {
    if (!task || task.completed) return false;
    const due = taskDue(task);
    if (!due) return false;
    const n = new Date(now);
    if (task.allDay || isDateOnly(task.due)) return due < new Date(n.getFullYear(), n.getMonth(), n.getDate());
    return due.getTime() < n.getTime();
  }
  const PRIORITY_RANK = (p) => {
    const n = Number(p) || 0;
    if (n >= 1 && n <= 4) return 0;
    if (n === 5) return 1;
    if (n >= 6 && n <= 9) return 2;
    return 3;
  };
  // Open before completed; overdue first; by due time, undated last; by
  // priority high, medium, low, none; by title ignoring case and accents;
  // by href.
  function compareTasks(a, b, now) {
    const ca = a.completed ? 1 : 0;
    const cb = b.completed ? 1 : 0;
    if (ca !== cb) return ca - cb;
    const oa = taskOverdue(a, now) ? 0 : 1;
    const ob = taskOverdue(b, now) ? 0 : 1;
    if (oa !== ob) return oa - ob;
    const da = taskDue(a);
    const db = taskDue(b);
    if (da && db && da.getTime() !== db.getTime()) return da - db;
    if (!!da !== !!db) return da ? -1 : 1;
    const pa = PRIORITY_RANK(a.priority);
    const pb = PRIORITY_RANK(b.priority);
    if (pa !== pb) return pa - pb;
    const ta = fold(a.summary);
    const tb = fold(b.summary);
    if (ta !== tb) return ta < tb ? -1 : 1;
    return String(a.href || '') < String(b.href || '') ? -1 : String(a.href || '') > String(b.href || '') ? 1 : 0;
  }
  // Collections that can hold tasks.
  const holdsTasks = (c) => !!c && (c.kind === undefined || c.kind === 'calendar') && (!Array.isArray(c.components) || c.components.includes('VTODO'));

  // ---- page ---------------------------------------------------------------------------
  const state = { api: null, t: (k) => k, banner: () => {}, getLang: () => 'en', token: '' };
  let collectionsPromise = null;
  let directory = null;
  let directoryAt = 0;
  let directoryPromise = null;

  function init(options) {
    const o = options || {};
    if (o.api) state.api = o.api;
    if (o.t) state.t = o.t;
    if (o.banner) state.banner = o.banner;
    if (o.getLang) state.getLang = o.getLang;
    else if (o.lang) state.getLang = () => o.lang;
    state.token = o.token || '';
  }

  const t = (key, vars) => state.t(key, vars);
  const lang = () => (state.getLang() === 'it' ? 'it' : 'en');
  const locale = () => (lang() === 'it' ? 'it-IT' : 'en-GB');

  function api(method, path, body) {
    if (!state.api) return Promise.reject(Object.assign(new Error('notConfigured'), { status: 0 }));
    return state.api(method, path, body);
  }

  function requestError(status, body) {
    const word = body && typeof body.error === 'string' && body.error ? body.error : '';
    const err = new Error(word || 'error ' + status);
    err.status = status;
    err.body = body;
    err.word = word;
    return err;
  }

  // The text of an error for a message line: the translated word, else the
  // text itself; no answer at all reads as the appliance not answering.
  function errorText(err) {
    const status = err && err.status;
    const msg = String((err && err.message) || err || '');
    const key = 'gw.err.' + msg;
    const text = t(key);
    if (text !== key) return text;
    // No answer at all, or the client could not get one from the appliance.
    if (status === 0 || status === 502) return t('gw.err.unreachable');
    return msg;
  }
  const isConflict = (err) => !!err && (err.message === 'conflict' || (err.status === 409 && err.word === 'conflict'));

  const remember = (name, value) => {
    try {
      localStorage.setItem('quelt.gw.' + name, typeof value === 'string' ? value : JSON.stringify(value));
    } catch (e) {
      /* storage full or off: the choice is simply not kept */
    }
  };
  const recall = (name) => {
    try {
      return localStorage.getItem('quelt.gw.' + name);
    } catch (e) {
      return null;
    }
  };
  function recallJson(name, fallback) {
    try {
      const v = JSON.parse(recall(name));
      return v == null ? fallback : v;
    } catch (e) {
      return fallback;
    }
  }

  // All collections, once per page life; a failure is not kept.
  function collections(refresh) {
    if (refresh || !collectionsPromise) {
      const p = api('GET', '/api/groupware/collections?notes=1').then((c) => ({
        contacts: Array.isArray(c && c.contacts) ? c.contacts : [],
        calendars: Array.isArray(c && c.calendars) ? c.calendars : [],
        notes: Array.isArray(c && c.notes) ? c.notes : [],
      }));
      collectionsPromise = p;
      p.catch(() => {
        if (collectionsPromise === p) collectionsPromise = null;
      });
    }
    return collectionsPromise;
  }

  const LIST_KEY = { contacts: 'contacts', events: 'events', notes: 'notes', tasks: 'tasks' };
  function listPath(kind, collection, extra) {
    const q = new URLSearchParams(Object.assign({ collection }, extra || {}));
    return '/api/groupware/' + kind + '?' + q.toString();
  }
  // Long lists are read by a worker script when the page can start one (large
  // accounts and folders would otherwise parse megabytes in one task). The
  // worker answers in slices ({id, part}, then {id, done} or {id, error}). The
  // function returned posts one request and resolves with {items, done} (done:
  // the last message); when no worker can run, or it fails, with what
  // `viaPage` gives instead.
  function sliceWorker(script) {
    let worker = null;
    let broken = false;
    let seq = 0;
    const waiting = new Map();
    function start() {
      if (worker || broken || typeof Worker === 'undefined' || !state.token) return worker;
      try {
        worker = new Worker(script);
        worker.onmessage = (e) => {
          const m = e.data || {};
          const w = waiting.get(m.id);
          if (!w) return;
          if (m.part) for (const x of m.part) w.items.push(x);
          if (m.error) {
            waiting.delete(m.id);
            w.reject(m.error.status === 0 ? Object.assign(new Error(t('err.network')), { status: 0 }) : requestError(m.error.status, m.error.body));
          } else if (m.done) {
            waiting.delete(m.id);
            w.resolve({ items: w.items, done: m });
          }
        };
        worker.onerror = () => {
          broken = true;
          worker = null;
          for (const w of waiting.values()) w.fallback();
          waiting.clear();
        };
      } catch (e) {
        broken = true;
        worker = null;
      }
      return worker;
    }
    return (message, viaPage) => {
      const w = start();
      if (!w) return viaPage();
      return new Promise((resolve, reject) => {
        const id = ++seq;
        waiting.set(id, { items: [], resolve, reject, fallback: () => viaPage().then(resolve, reject) });
        w.postMessage(Object.assign({}, message, { id, token: state.token }));
      });
    };
  }
  // In a worker: one GET with the page's token, as {status, ok, data} (status
  // 0 when the request could not be made; data null when not JSON).
  async function readJsonInWorker(url, token) {
    let res;
    try {
      res = await fetch(url, { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store', credentials: 'same-origin' });
    } catch (err) {
      return { status: 0, ok: false, data: null };
    }
    const text = await res.text().catch(() => '');
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (err) {
      data = null;
    }
    return { status: res.status, ok: res.ok, data };
  }
  const readList = sliceWorker('groupware-list.js');
  // `order` names an order the worker may sort the list in first.
  async function list(kind, collection, extra, order) {
    const path = listPath(kind, collection, extra);
    const viaShell = async () => {
      const data = await api('GET', path);
      return { items: data && Array.isArray(data[LIST_KEY[kind]]) ? data[LIST_KEY[kind]] : [] };
    };
    const { items } = await readList({ url: path, key: LIST_KEY[kind], order }, viaShell);
    return items.filter((x) => x && typeof x === 'object');
  }
  // The stored version of one item, read again from its collection.
  async function storedVersion(kind, collection, href, extra) {
    const items = await list(kind, collection, extra);
    const found = items.find((x) => x.href === href);
    if (!found) throw Object.assign(new Error('notFound'), { status: 404, word: 'notFound' });
    return found;
  }

  // ---- caller directory ------------------------------------------------------------
  async function loadDirectory() {
    const cols = await collections();
    const books = cols.contacts.slice().sort((a, b) => (isPersonal(b.href) ? 1 : 0) - (isPersonal(a.href) ? 1 : 0));
    const answers = await Promise.all(books.map((b) => list('contacts', b.href).catch(() => [])));
    const out = [];
    for (const cards of answers) {
      for (const c of cards) {
        const name = contactName(c);
        const numbers = (Array.isArray(c.phones) ? c.phones : []).map((p) => (p && p.value) || '').filter((n) => digitsOf(n));
        if (name && numbers.length) out.push({ name, numbers });
      }
    }
    return out;
  }
  // The name of the first card (personal book first) with a matching number.
  async function callerName(number) {
    if (!directory || Date.now() - directoryAt > 15 * 60000) {
      if (!directoryPromise) {
        directoryPromise = loadDirectory()
          .then((d) => {
            directory = d;
            directoryAt = Date.now();
          })
          .finally(() => {
            directoryPromise = null;
          });
      }
      await directoryPromise.catch(() => {});
    }
    for (const e of directory || []) if (e.numbers.some((n) => numbersMatch(n, number))) return e.name;
    return '';
  }
  function contactsChanged() {
    directory = null;
    directoryAt = 0;
  }

  // Maps a long list in slices, yielding to the page between them, so a large
  // account does not hold the page for one long task.
  async function mapInSlices(items, fn, size) {
    const out = new Array(items.length);
    const step = size || 1000;
    for (let i = 0; i < items.length; i += step) {
      if (i) await new Promise((r) => setTimeout(r, 0));
      const end = Math.min(items.length, i + step);
      for (let k = i; k < end; k++) out[k] = fn(items[k], k);
    }
    return out;
  }

  // ---- drawing helpers -----------------------------------------------------------------
  function el(tag, attrs, ...children) {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') n.className = v;
      else if (k === 'text') n.textContent = v;
      else if (k.startsWith('on')) n.addEventListener(k.slice(2), v);
      else if (k === 'value') n.value = v;
      else if (k === 'checked') n.checked = !!v;
      else n.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children.flat(Infinity)) if (c !== null && c !== undefined && c !== false) n.append(c);
    return n;
  }
  const icon = (name) => {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', '#' + name);
    svg.append(use);
    return svg;
  };

  function openUrl(url) {
    return api('POST', '/api/open-url', { url }).catch((e) => state.banner('warn', errorText(e)));
  }

  // Text with its addresses as link elements without an address: focusable,
  // opened by Enter, a click or the middle button, only through the client.
  function linkify(text) {
    const frag = document.createDocumentFragment();
    const s = String(text || '');
    const model = root.QueltNotesModel;
    let at = 0;
    for (const l of model ? model.findLinks(s) : []) {
      if (l.start > at) frag.append(s.slice(at, l.start));
      const a = el('a', { class: 'gw-link', role: 'link', tabindex: '0', title: l.url, text: l.text });
      const go = (e) => {
        e.preventDefault();
        e.stopPropagation();
        openUrl(l.url);
      };
      a.addEventListener('click', go);
      a.addEventListener('auxclick', (e) => {
        if (e.button === 1) go(e);
      });
      a.addEventListener('mousedown', (e) => {
        if (e.button === 1) e.preventDefault();
      });
      a.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') go(e);
      });
      frag.append(a);
      at = l.end;
    }
    if (at < s.length) frag.append(s.slice(at));
    return frag;
  }

  // A list that draws only the rows in view. Rows share one height; `draw`
  // makes the element of item i. Arrow keys, Home and End move the focus.
  function virtualList(options) {
    const rowH = options.rowHeight;
    const box = el('div', { class: 'gw-scroll', role: 'list', 'aria-label': options.label || null });
    const inner = el('div', { class: 'gw-scroll-inner' });
    box.append(inner);
    let items = [];
    let drawn = new Map();
    let frame = 0;
    function paint() {
      frame = 0;
      const top = box.scrollTop;
      const height = box.clientHeight || 600;
      const first = Math.max(0, Math.floor(top / rowH) - 8);
      const last = Math.min(items.length, Math.ceil((top + height) / rowH) + 8);
      const keep = new Map();
      for (let i = first; i < last; i++) {
        let n = drawn.get(i);
        if (!n) {
          n = options.draw(items[i], i);
          n.style.top = i * rowH + 'px';
          n.dataset.index = String(i);
          n.setAttribute('role', n.getAttribute('role') || 'listitem');
          inner.append(n);
        }
        keep.set(i, n);
      }
      for (const [i, n] of drawn) if (!keep.has(i) && !n.contains(document.activeElement)) n.remove();
      for (const [i, n] of drawn) if (!keep.has(i) && n.isConnected) keep.set(i, n);
      drawn = keep;
    }
    function schedule() {
      if (!frame) frame = requestAnimationFrame(paint);
    }
    box.addEventListener('scroll', schedule, { passive: true });
    box.addEventListener('keydown', (e) => {
      const row = e.target.closest && e.target.closest('[data-index]');
      if (!row || !box.contains(row)) return;
      const i = Number(row.dataset.index);
      let next = -1;
      if (e.key === 'ArrowDown') next = i + 1;
      else if (e.key === 'ArrowUp') next = i - 1;
      else if (e.key === 'Home' && e.target === row.querySelector('[data-focus]')) next = 0;
      else if (e.key === 'End' && e.target === row.querySelector('[data-focus]')) next = items.length - 1;
      else if (e.key === 'PageDown') next = i + Math.max(1, Math.floor(box.clientHeight / rowH));
      else if (e.key === 'PageUp') next = i - Math.max(1, Math.floor(box.clientHeight / rowH));
      if (next < 0 && e.key !== 'ArrowUp' && e.key !== 'PageUp') return;
      next = Math.max(0, Math.min(items.length - 1, next));
      if (next === i) return;
      e.preventDefault();
      focusIndex(next);
    });
    function focusIndex(i) {
      scrollTo(i);
      paint();
      const n = drawn.get(i);
      const f = n && (n.querySelector('[data-focus]') || n);
      if (f) f.focus({ preventScroll: true });
    }
    function scrollTo(i) {
      const y = i * rowH;
      if (y < box.scrollTop) box.scrollTop = y;
      else if (y + rowH > box.scrollTop + box.clientHeight) box.scrollTop = y + rowH - box.clientHeight;
    }
    return {
      element: box,
      set(next, keepScroll) {
        items = next || [];
        for (const n of drawn.values()) n.remove();
        drawn = new Map();
        inner.style.height = items.length * rowH + 'px';
        if (!keepScroll) box.scrollTop = 0;
        paint();
      },
      refresh: () => paint(),
      items: () => items,
      scrollToIndex(i, atTop) {
        box.scrollTop = atTop ? i * rowH : box.scrollTop;
        if (!atTop) scrollTo(i);
        paint();
      },
      focusIndex,
      drawnCount: () => drawn.size,
    };
  }

  // The header of a pane: an optional Back button, the title and actions.
  function paneHead(titleKey, options) {
    const o = options || {};
    const head = el('div', { class: 'view-head gw-head' });
    if (o.onBack) {
      const b = el('button', { type: 'button', class: 'icon-btn', 'data-i18n-title': 'nav.back', title: t('nav.back'), 'aria-label': t('nav.back'), onclick: o.onBack }, icon('i-up'));
      b.querySelector('svg').classList.add('flip');
      head.append(b);
    }
    const h = el('h1', { class: 'view-title', text: o.title || t(titleKey) });
    if (titleKey) h.dataset.key = titleKey;
    head.append(h);
    if (o.actions) head.append(el('div', { class: 'gw-actions' }, o.actions));
    return head;
  }

  function iconButton(name, labelKey, onclick, extra) {
    return el('button', Object.assign({ type: 'button', class: 'icon-btn', title: t(labelKey), 'aria-label': t(labelKey), 'data-label': labelKey, onclick }, extra || {}), icon(name));
  }

  // The section's message line: a translated error or a short notice.
  function messageLine() {
    const n = el('p', { class: 'gw-msg', role: 'status', 'aria-live': 'polite', hidden: true });
    return {
      element: n,
      show(text, kind) {
        n.textContent = text || '';
        n.dataset.kind = kind || 'error';
        n.hidden = !text;
      },
      error(err) {
        this.show(errorText(err), 'error');
      },
      clear() {
        this.show('');
      },
    };
  }

  // A select of collections; hidden with fewer than two.
  function collectionSelect(labelKey, onchange) {
    const id = 'gw-sel-' + Math.random().toString(36).slice(2, 8);
    const select = el('select', { id, class: 'gw-select', onchange });
    const label = el('label', { for: id, class: 'sr-only gw-label', 'data-key': labelKey, text: t(labelKey) });
    const wrap = el('div', { class: 'gw-field-inline' }, label, select);
    return {
      element: wrap,
      select,
      fill(list, chosen) {
        select.replaceChildren(...list.map((c) => el('option', { value: c.href, text: c.displayName || c.href })));
        if (chosen) select.value = chosen;
        wrap.hidden = list.length < 2;
      },
    };
  }

  // The buttons under a form: Delete (for a stored item), Reload (shown after
  // a conflict), Save.
  function formActions(options) {
    const save = el('button', { type: 'submit', class: 'btn primary', 'data-key': 'gw.save', text: t('gw.save') });
    const reload = el('button', { type: 'button', class: 'btn', 'data-key': 'gw.reload', text: t('gw.reload'), hidden: true, onclick: options.onReload });
    const del = options.onDelete ? el('button', { type: 'button', class: 'btn danger', 'data-key': 'gw.delete', text: t('gw.delete'), onclick: options.onDelete }) : null;
    return { save, reload, del, row: el('div', { class: 'gw-form-actions' }, del, reload, save) };
  }

  // Runs one write of a form at a time: a refusal shows in the form's message
  // line and leaves the form as typed; a conflict offers Reload. True when
  // the write went through.
  async function write(form, fn) {
    if (form.busy) return false;
    form.busy = true;
    form.actions.save.disabled = true;
    form.msg.clear();
    try {
      await fn();
      return true;
    } catch (e) {
      form.msg.error(e);
      if (isConflict(e)) form.actions.reload.hidden = false;
      return false;
    } finally {
      form.busy = false;
      form.actions.save.disabled = false;
    }
  }

  function confirmDelete(key, name) {
    return root.QueltAsk.confirm(t(key || 'gw.confirmDelete', { name }), { danger: true, confirmLabel: t('gw.delete') });
  }

  // Inputs of an item in a collection that is not writable are locked, not
  // hidden; `keep` names controls that stay usable.
  function lockForm(form, msg, isNew, keep) {
    for (const n of form.querySelectorAll('input, textarea, select, button')) if (!(keep && n.matches(keep))) n.disabled = true;
    msg.show(t(isNew ? 'gw.err.readOnly' : 'gw.readOnly'), isNew ? 'error' : 'info');
  }

  // Marks a pane busy while any of its loads runs; returns the release.
  function busy(node) {
    node.__busy = (node.__busy || 0) + 1;
    node.setAttribute('aria-busy', 'true');
    let released = false;
    return () => {
      if (released) return;
      released = true;
      node.__busy -= 1;
      if (node.__busy <= 0) {
        node.__busy = 0;
        node.removeAttribute('aria-busy');
      }
    };
  }

  // How a section loads: once on its first opening (again after a failed
  // first load), and anew on Refresh, which asks for the collections again.
  // The list stays busy throughout; a failure goes to the message line.
  function sectionLoader(pane, msg, steps, isLoaded) {
    let opening = null;
    async function run(fresh) {
      const release = busy(pane);
      try {
        await steps(fresh);
      } catch (e) {
        msg.error(e);
      } finally {
        release();
      }
    }
    return {
      ensure() {
        if (isLoaded()) return Promise.resolve();
        if (!opening) opening = run(false).finally(() => (opening = null));
        return opening;
      },
      refresh: () => run(true),
    };
  }

  // One pane at a time: the detail over the list, and back.
  function showDetail(listPane, detailPane, ...children) {
    detailPane.replaceChildren(...children);
    listPane.hidden = true;
    detailPane.hidden = false;
  }
  function hideDetail(listPane, detailPane) {
    detailPane.hidden = true;
    detailPane.replaceChildren();
    listPane.hidden = false;
  }

  // A labelled form field around a control.
  let fieldSeq = 0;
  function field(labelKey, control, extra) {
    const id = control.id || 'gw-f-' + ++fieldSeq;
    control.id = id;
    return el('div', { class: 'field gw-field' + (extra ? ' ' + extra : '') }, el('label', { for: id, 'data-key': labelKey, text: t(labelKey) }), control);
  }

  // Retranslates elements drawn with data-key / data-label.
  function retranslate(rootEl) {
    if (!rootEl) return;
    for (const n of rootEl.querySelectorAll('[data-key]')) n.textContent = t(n.dataset.key);
    for (const n of rootEl.querySelectorAll('[data-label]')) {
      n.title = t(n.dataset.label);
      n.setAttribute('aria-label', t(n.dataset.label));
    }
    for (const n of rootEl.querySelectorAll('[data-placeholder]')) n.placeholder = t(n.dataset.placeholder);
  }

  // Formatters are costly to make: one per language and options.
  const formatters = new Map();
  function formatter(opts) {
    const key = locale() + JSON.stringify(opts);
    let f = formatters.get(key);
    if (!f) {
      f = new Intl.DateTimeFormat(locale(), opts);
      formatters.set(key, f);
    }
    return f;
  }
  function formatDate(d, opts) {
    return formatter(opts || { weekday: 'short', day: 'numeric', month: 'short' }).format(d);
  }
  function formatTime(d, tz) {
    const o = { hour: '2-digit', minute: '2-digit' };
    if (tz && validZone(tz)) o.timeZone = tz;
    return formatter(o).format(d);
  }

  const strings = {
    en: {
      'gw.err.conflict': 'Someone else changed this meanwhile. Reload to see the stored version; what you typed is kept.',
      'gw.err.notFound': 'It is no longer on the appliance.',
      'gw.err.readOnly': 'This collection is read-only.',
      'gw.err.badRequest': 'The appliance refused the request.',
      'gw.err.unreachable': 'The appliance is not answering.',
      'gw.err.forbidden': 'The appliance does not allow this.',
      'gw.err.unauthorized': 'The appliance refused the credentials.',
      'gw.err.needsTitleOrText': 'A note needs a title or a text.',
      'gw.err.titleTooLong': 'The title is too long.',
      'gw.err.textTooLong': 'The text is too long.',
      'gw.err.descriptionTooLong': 'The notes are too long.',
      'gw.err.tooManyCategories': 'Too many categories.',
      'gw.err.categoryTooLong': 'A category is too long.',
      'gw.err.needsName': 'Enter a name or an organisation.',
      'gw.err.needsSummary': 'Enter a title.',
      'gw.err.badDates': 'The end must not come before the start.',
      'gw.err.ruleChange': 'The repetition of an existing series cannot be changed here.',
      'gw.err.exception': 'This occurrence was changed on its own and cannot be edited here.',
      'gw.err.stickyLimit': 'The desktop already holds as many sticky notes as it may.',
      'gw.err.stickyFull': 'The sticky-note store is full.',
      'gw.err.stickyFailed': 'The note could not be put on the desktop.',
      'gw.err.stickyUnsupported': 'Sticky notes are not available in this session.',
      'gw.back': 'Back',
      'gw.new': 'New',
      'gw.save': 'Save',
      'gw.delete': 'Delete',
      'gw.cancel': 'Cancel',
      'gw.reload': 'Reload',
      'gw.refresh': 'Refresh',
      'gw.search': 'Search',
      'gw.loading': 'Loading…',
      'gw.empty': 'Nothing here yet.',
      'gw.noMatch': 'Nothing matches.',
      'gw.saved': 'Saved.',
      'gw.deleted': 'Deleted.',
      'gw.readOnly': 'Read-only',
      'gw.confirmDelete': 'Delete “{name}”?',
      'gw.reloaded': 'Reloaded: the stored version with your changes on top. Check and save again.',
      'gw.untitled': '(no title)',
      'gw.noName': '(no name)',
      'gw.collection': 'Collection',
      'gw.timezone': 'Time zone',
      'gw.reminder.none': 'No reminder',
      'gw.reminder.at': 'At the start',
      'gw.reminder.min': '{n} min before',
      'gw.reminder.hour': '{n} h before',
      'gw.reminder.day': '{n} d before',
      'gw.reminder.week': '{n} wk before',
      'gw.reminder.fixed': 'At {when}',
    },
    it: {
      'gw.err.conflict': 'Qualcun altro l’ha modificato nel frattempo. Ricarica per vedere la versione salvata; ciò che hai scritto resta.',
      'gw.err.notFound': 'Non è più sull’appliance.',
      'gw.err.readOnly': 'Questa raccolta è in sola lettura.',
      'gw.err.badRequest': 'L’appliance ha rifiutato la richiesta.',
      'gw.err.unreachable': 'L’appliance non risponde.',
      'gw.err.forbidden': 'L’appliance non lo consente.',
      'gw.err.unauthorized': 'L’appliance ha rifiutato le credenziali.',
      'gw.err.needsTitleOrText': 'Una nota richiede un titolo o un testo.',
      'gw.err.titleTooLong': 'Il titolo è troppo lungo.',
      'gw.err.textTooLong': 'Il testo è troppo lungo.',
      'gw.err.descriptionTooLong': 'Le note sono troppo lunghe.',
      'gw.err.tooManyCategories': 'Troppe categorie.',
      'gw.err.categoryTooLong': 'Una categoria è troppo lunga.',
      'gw.err.needsName': 'Inserisci un nome o un’organizzazione.',
      'gw.err.needsSummary': 'Inserisci un titolo.',
      'gw.err.badDates': 'La fine non può precedere l’inizio.',
      'gw.err.ruleChange': 'La ripetizione di una serie esistente non si può cambiare qui.',
      'gw.err.exception': 'Questa occorrenza è stata modificata a parte e non si può modificare qui.',
      'gw.err.stickyLimit': 'Il desktop contiene già il numero massimo di note adesive.',
      'gw.err.stickyFull': 'L’archivio delle note adesive è pieno.',
      'gw.err.stickyFailed': 'Non è stato possibile mettere la nota sul desktop.',
      'gw.err.stickyUnsupported': 'Le note adesive non sono disponibili in questa sessione.',
      'gw.back': 'Indietro',
      'gw.new': 'Nuovo',
      'gw.save': 'Salva',
      'gw.delete': 'Elimina',
      'gw.cancel': 'Annulla',
      'gw.reload': 'Ricarica',
      'gw.refresh': 'Aggiorna',
      'gw.search': 'Cerca',
      'gw.loading': 'Caricamento…',
      'gw.empty': 'Ancora niente qui.',
      'gw.noMatch': 'Nessun risultato.',
      'gw.saved': 'Salvato.',
      'gw.deleted': 'Eliminato.',
      'gw.readOnly': 'Sola lettura',
      'gw.confirmDelete': 'Eliminare «{name}»?',
      'gw.reloaded': 'Ricaricato: la versione salvata con le tue modifiche sopra. Controlla e salva di nuovo.',
      'gw.untitled': '(senza titolo)',
      'gw.noName': '(senza nome)',
      'gw.collection': 'Raccolta',
      'gw.timezone': 'Fuso orario',
      'gw.reminder.none': 'Nessun promemoria',
      'gw.reminder.at': 'All’inizio',
      'gw.reminder.min': '{n} min prima',
      'gw.reminder.hour': '{n} h prima',
      'gw.reminder.day': '{n} g prima',
      'gw.reminder.week': '{n} sett. prima',
      'gw.reminder.fixed': 'Alle {when}',
    },
  };

  function reminderLabel(minutes) {
    const n = Number(minutes);
    if (n === 0) return t('gw.reminder.at');
    if (n % 10080 === 0) return t('gw.reminder.week', { n: n / 10080 });
    if (n % 1440 === 0) return t('gw.reminder.day', { n: n / 1440 });
    if (n % 60 === 0) return t('gw.reminder.hour', { n: n / 60 });
    return t('gw.reminder.min', { n });
  }

  return {
    strings,
    init,
    requestError,
    sliceWorker,
    readJsonInWorker,
    errorText,
    isConflict,
    api,
    t,
    lang,
    locale,
    banner: (k, text) => state.banner(k, text),
    token: () => state.token,
    remember,
    recall,
    recallJson,
    collections,
    list,
    listPath,
    storedVersion,
    callerName,
    contactsChanged,
    openUrl,
    linkify,
    mapInSlices,
    virtualList,
    paneHead,
    iconButton,
    messageLine,
    collectionSelect,
    formActions,
    write,
    confirmDelete,
    lockForm,
    showDetail,
    hideDetail,
    busy,
    sectionLoader,
    field,
    retranslate,
    el,
    icon,
    formatDate,
    formatTime,
    reminderLabel,
    // pure
    fold,
    letterOf,
    LETTERS,
    numbersMatch,
    contactName,
    isPersonal,
    pickCollection,
    REMINDER_CHOICES,
    reminderChoices,
    range,
    shift,
    ymd,
    hm,
    parseWhen,
    isDateOnly,
    validZone,
    localZone,
    zonedToInstant,
    instantToZoned,
    zones,
    taskDue,
    taskOverdue,
    compareTasks,
    PRIORITY_RANK,
    holdsTasks,
    alarmKey,
    alarmsOf,
    alarmDecision,
    pruneShown,
    loadShown,
    saveShown,
  };
});
