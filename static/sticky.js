// The page of one sticky note on the desktop: its title, its lines and
// checklist, ticking, editing with saving as the user types, its paper, and
// answering the host's save requests. Edits not yet saved are kept in the
// browser's storage until they are. The rules at the top are pure and also
// load under node.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(null);
  else root.QueltSticky = factory(root);
})(typeof self !== 'undefined' ? self : this, function (win) {
  'use strict';

  // ---- pure rules ---------------------------------------------------------------
  const FIELDS = ['title', 'text', 'color', 'categories'];
  const COLORS = ['khaki', 'lightgreen', 'lightblue', 'pink', 'plum', 'peachpuff', 'lightgray'];
  const TIMES = { poll: 300000, autosave: 2000, retries: [10000, 30000, 60000] };

  const storageKey = (account, note) => 'quelt.sticky.unsaved:' + encodeURIComponent(account) + ':' + note;

  // The edited fields of a note, with their defaults, plus its tag.
  function fieldsOf(n) {
    const x = n || {};
    return {
      etag: typeof x.etag === 'string' ? x.etag : '',
      title: typeof x.title === 'string' ? x.title : '',
      text: typeof x.text === 'string' ? x.text : '',
      color: COLORS.includes(x.color) ? x.color : '',
      categories: Array.isArray(x.categories) ? x.categories.filter((c) => typeof c === 'string') : [],
    };
  }

  function same(a, b) {
    if (Array.isArray(a) || Array.isArray(b)) {
      const x = Array.isArray(a) ? a : [];
      const y = Array.isArray(b) ? b : [];
      return x.length === y.length && x.every((v, i) => v === y[i]);
    }
    return (a == null ? '' : a) === (b == null ? '' : b);
  }
  const copy = (v) => (Array.isArray(v) ? v.slice() : v);

  // The fields in which draft differs from base.
  const edits = (base, draft) => FIELDS.filter((f) => !same(base[f], draft[f]));

  // What is kept in storage for unsaved edits, or null when nothing is unsaved.
  function unsavedEntry(base, draft, conflict) {
    const changed = edits(base, draft);
    if (!changed.length) return null;
    const entry = { etag: base.etag || '', base: {}, edited: {}, conflict: !!conflict };
    for (const f of changed) {
      entry.base[f] = copy(base[f]);
      entry.edited[f] = copy(draft[f]);
    }
    return entry;
  }

  // Reads a kept entry; null when it is not one.
  function readEntry(text) {
    let e;
    try {
      e = JSON.parse(text);
    } catch (x) {
      return null;
    }
    if (!e || typeof e !== 'object' || !e.edited || typeof e.edited !== 'object') return null;
    const edited = {};
    for (const f of FIELDS) if (f in e.edited) edited[f] = e.edited[f];
    const base = e.base && typeof e.base === 'object' ? e.base : null;
    return { etag: typeof e.etag === 'string' ? e.etag : '', base, edited, conflict: !!e.conflict };
  }

  // What to do with kept edits against the note just read:
  // drop (nothing to bring back), same (the note did not change meanwhile),
  // rebased (landed cleanly on the newer note) or conflict; with the base and
  // draft to take.
  function recover(entry, note, notes) {
    const now = fieldsOf(note);
    if (!entry || (note && note.writable === false)) return { action: 'drop' };
    const draft = Object.assign({}, now);
    for (const f of Object.keys(entry.edited)) draft[f] = copy(entry.edited[f]);
    if (!edits(now, draft).length) return { action: 'drop' };
    if (entry.etag && entry.etag === now.etag) return { action: 'same', base: now, draft };
    // The old base: the kept base values, except where the kept edit already
    // equals the note.
    const old = Object.assign({}, now, { etag: entry.etag });
    for (const f of Object.keys(entry.edited)) {
      if (!same(entry.edited[f], now[f]) && entry.base && f in entry.base) old[f] = copy(entry.base[f]);
    }
    const mine = Object.assign({}, old);
    for (const f of Object.keys(entry.edited)) mine[f] = copy(entry.edited[f]);
    const changed = edits(old, mine);
    // Clean: none of the user's fields changed on the appliance meanwhile.
    const clean = changed.every((f) => same(old[f], now[f]));
    if (entry.conflict || !entry.base || !clean) return { action: 'conflict', base: old, draft: mine };
    const merged = notes.merge(old, mine, now).note;
    return { action: 'rebased', base: now, draft: Object.assign(fieldsOf(merged), { etag: now.etag }) };
  }

  // A colour as the style reports it ("rgb(1, 2, 3)", "#abc", "#aabbcc") as
  // "#rrggbb"; '' when it is none of these or transparent.
  function hexColour(css) {
    const s = String(css || '').trim().toLowerCase();
    let m = /^#([0-9a-f]{3})$/.exec(s);
    if (m) return '#' + m[1].split('').map((c) => c + c).join('');
    if (/^#[0-9a-f]{6}$/.test(s)) return s;
    m = /^rgba?\(\s*(\d+)[\s,]+(\d+)[\s,]+(\d+)(?:[\s,/]+([\d.]+%?))?\s*\)$/.exec(s);
    if (!m) return '';
    if (m[4] !== undefined && parseFloat(m[4]) === 0) return '';
    return '#' + [m[1], m[2], m[3]].map((v) => Math.min(255, +v).toString(16).padStart(2, '0')).join('');
  }

  // The footer's text while editing: a refusal, the characters left, saving,
  // or the hint.
  function footer(draft, stored, saving, notes) {
    const word = notes.validate(draft, stored);
    if (word) return { kind: 'error', key: 'gw.err.' + word };
    const left = notes.counter(draft.text.length, notes.LIMITS.text);
    if (left) return { kind: 'count', text: left };
    if (saving) return { kind: 'saving', key: 'st.saving' };
    return { kind: 'hint', key: 'st.hint' };
  }

  // The notice under the header.
  function noticeKey(s) {
    if (s.gone) return 'st.gone';
    if (!s.server) return 'st.loading';
    if (s.server.writable === false) return 'st.readOnly';
    return '';
  }

  // A request number the host can match: a positive whole number.
  const requestNumber = (r) => (Number.isSafeInteger(r) && r > 0 ? r : undefined);

  const rules = { FIELDS, COLORS, TIMES, storageKey, fieldsOf, edits, unsavedEntry, readEntry, recover, hexColour, footer, noticeKey, requestNumber };
  if (!win) return rules;

  // ---- the page ---------------------------------------------------------------------
  const doc = win.document;
  const M = win.QueltNotesModel;
  const G = win.QueltGroupware;
  const params = new URLSearchParams(win.location.search);
  const token = params.get('token') || '';
  const noteId = params.get('note') || '';
  const collection = params.get('collection') || '';
  const chrome = ['native', 'host'].includes(params.get('chrome')) ? params.get('chrome') : 'page';
  const $ = (id) => doc.getElementById(id);

  const strings = {
    en: {
      'st.color': 'Colour',
      'st.edit': 'Edit the text',
      'st.open': 'Open in Quelt Corvel',
      'st.close': 'Take off the desktop',
      'st.done': 'Done',
      'st.reload': 'Reload',
      'st.saving': 'Saving…',
      'st.hint': 'Saved as you type. Esc or Ctrl+Enter to finish.',
      'st.gone': 'This note is no longer there: it was deleted. Take it off the desktop with ×.',
      'st.loading': 'Loading…',
      'st.readOnly': 'Read-only: shared with you for reading.',
      'st.back': 'An edit that had not been saved is back, and saves by itself.',
      'st.backConflict': 'An edit that had not been saved is back, and the note was changed elsewhere meanwhile: Reload keeps your edit on top of that version.',
      'st.backRebased': 'An edit that had not been saved is back, on top of the version saved meanwhile: it saves by itself.',
      'st.conflict': 'Changed elsewhere meanwhile: Reload keeps your edits on top.',
      'st.reloaded': 'Saved version reloaded, your edits on top: they save by themselves.',
      'st.showFailed': 'Quelt Corvel could not be brought forward.',
      'st.closeFailed': 'The note could not be taken off the desktop.',
      'st.color.none': 'No colour',
    },
    it: {
      'st.color': 'Colore',
      'st.edit': 'Modifica il testo',
      'st.open': 'Apri in Quelt Corvel',
      'st.close': 'Togli dal desktop',
      'st.done': 'Fatto',
      'st.reload': 'Ricarica',
      'st.saving': 'Salvataggio…',
      'st.hint': 'Si salva mentre scrivi. Esc o Ctrl+Invio per finire.',
      'st.gone': 'Questa nota non c’è più: è stata eliminata. Toglila dal desktop con ×.',
      'st.loading': 'Caricamento…',
      'st.readOnly': 'Sola lettura: condivisa con te in lettura.',
      'st.back': 'È tornata una modifica che non era stata salvata, e si salva da sola.',
      'st.backConflict': 'È tornata una modifica che non era stata salvata, e nel frattempo la nota è stata cambiata altrove: Ricarica mette la tua modifica sopra quella versione.',
      'st.backRebased': 'È tornata una modifica che non era stata salvata, sopra la versione salvata nel frattempo: si salva da sola.',
      'st.conflict': 'Cambiata altrove nel frattempo: Ricarica mette le tue modifiche sopra.',
      'st.reloaded': 'Versione salvata ricaricata, con le tue modifiche sopra: si salvano da sole.',
      'st.showFailed': 'Non è stato possibile portare in primo piano Quelt Corvel.',
      'st.closeFailed': 'Non è stato possibile togliere la nota dal desktop.',
      'st.color.none': 'Nessun colore',
    },
  };

  function pickLang() {
    let stored = '';
    try {
      stored = win.localStorage.getItem('quelt.lang') || '';
    } catch (e) {
      /* no storage: the browser's language */
    }
    if (stored === 'it' || stored === 'en') return stored;
    return String(win.navigator.language || '').toLowerCase().startsWith('it') ? 'it' : 'en';
  }
  let lang = pickLang();
  function t(key, vars) {
    const dicts = [strings[lang], G.strings[lang], win.QueltNotesUI ? win.QueltNotesUI.strings[lang] : null];
    for (const d of dicts) {
      if (d && key in d) return String(d[key]).replace(/\{(\w+)\}/g, (m, k) => (vars && k in vars ? vars[k] : m));
    }
    return key;
  }

  async function api(method, path, payload) {
    const opts = { method, headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' }, cache: 'no-store', credentials: 'same-origin' };
    if (payload !== undefined) opts.body = JSON.stringify(payload);
    let res;
    try {
      res = await win.fetch(path, opts);
    } catch (e) {
      throw Object.assign(new Error('network'), { status: 0 });
    }
    const text = await res.text().catch(() => '');
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (e) {
      data = null;
    }
    if (!res.ok) throw G.requestError(res.status, data);
    return data;
  }

  const S = {
    server: null,
    base: null,
    draft: null,
    editing: false,
    swatches: false,
    gone: false,
    saving: false,
    conflict: false,
    busy: 0,
    writes: 0,
    painted: '',
    account: null,
    info: '',
    fault: '',
  };
  let autosaveTimer = 0;
  let retryTimer = 0;
  let retryIndex = 0;
  let polling = false;
  let queue = Promise.resolve();

  const writable = () => !!S.server && S.server.writable !== false && !S.gone;
  const dirty = () => !!S.base && !!S.draft && edits(S.base, S.draft).length > 0;
  const isNotFound = (e) => !!e && (e.message === 'notFound' || e.word === 'notFound');

  function keep() {
    if (S.account === null || S.gone || !S.base) return;
    const key = storageKey(S.account, noteId);
    const entry = S.server && S.server.writable === false ? null : unsavedEntry(S.base, S.draft, S.conflict);
    try {
      if (entry) win.localStorage.setItem(key, JSON.stringify(entry));
      else win.localStorage.removeItem(key);
    } catch (e) {
      /* storage full or off: the edit lives on screen until it is saved */
    }
  }
  function kept() {
    if (S.account === null) return null;
    try {
      return readEntry(win.localStorage.getItem(storageKey(S.account, noteId)));
    } catch (e) {
      return null;
    }
  }
  function dropKept() {
    if (S.account === null) return;
    try {
      win.localStorage.removeItem(storageKey(S.account, noteId));
    } catch (e) {
      /* nothing kept */
    }
  }

  // ---- reading ------------------------------------------------------------------------
  async function readNote() {
    const found = await G.storedVersion('notes', collection, noteId);
    return Object.assign({}, found, fieldsOf(found), { writable: found.writable !== false });
  }

  // One load at a time: a retry, a poll and a Reload may all ask for one.
  let loading = null;
  function load() {
    if (!loading) loading = loadOnce().finally(() => (loading = null));
    return loading;
  }

  async function loadOnce() {
    if (S.account === null) {
      try {
        const l = await api('GET', '/api/sticky/list');
        if (l && typeof l.account === 'string') S.account = l.account;
      } catch (e) {
        /* unknown for now: edits are not kept until it is known */
      }
    }
    try {
      const n = await readNote();
      clearTimeout(retryTimer);
      retryIndex = TIMES.retries.length;
      // A later load never throws away what is on screen.
      if (!S.server || !(dirty() || S.busy)) {
        S.server = n;
        S.base = fieldsOf(n);
        S.draft = fieldsOf(n);
        S.gone = false;
        S.fault = '';
        bringBack(n);
      }
    } catch (e) {
      if (isNotFound(e)) goGone();
      else {
        S.fault = G.errorText(e);
        if (retryIndex < TIMES.retries.length) retryTimer = setTimeout(load, TIMES.retries[retryIndex++]);
      }
    }
    render();
  }

  function bringBack(n) {
    const entry = kept();
    if (!entry) return;
    const r = recover(entry, n, M);
    if (r.action === 'drop') {
      dropKept();
      return;
    }
    S.base = r.base;
    S.draft = r.draft;
    if (r.action === 'conflict') {
      S.conflict = true;
      S.fault = t('st.backConflict');
      return;
    }
    S.info = t(r.action === 'same' ? 'st.back' : 'st.backRebased');
    save(false);
  }

  async function poll() {
    if (polling || S.busy || S.gone) return;
    if (!S.server) return load();
    polling = true;
    const writesBefore = S.writes;
    try {
      const n = await readNote();
      if (S.writes !== writesBefore || S.busy || n.etag === S.server.etag) return;
      takeNewer(n);
    } catch (e) {
      if (isNotFound(e) && S.writes === writesBefore) goGone();
    } finally {
      polling = false;
      render();
    }
  }

  // A newer stored version: the user's unsaved edits go on top of it.
  function takeNewer(n) {
    S.server = n;
    if (dirty() || S.editing) {
      S.draft = Object.assign(fieldsOf(M.merge(S.base, S.draft, fieldsOf(n)).note), { etag: n.etag });
      S.base = fieldsOf(n);
      if (S.editing) $('st-text').value = S.draft.text;
    } else {
      S.base = fieldsOf(n);
      S.draft = fieldsOf(n);
    }
  }

  function goGone() {
    S.gone = true;
    S.editing = false;
    S.swatches = false;
    S.conflict = false;
    S.fault = '';
    clearTimeout(autosaveTimer);
    dropKept();
  }

  // ---- writing ------------------------------------------------------------------------
  function enqueue(fn) {
    S.busy++;
    S.writes++;
    const run = queue.then(fn).finally(() => {
      S.busy--;
    });
    queue = run.catch(() => {});
    return run;
  }

  function body(base, values) {
    const server = S.server || {};
    const note = { title: values.title, text: values.text, color: values.color, categories: values.categories.slice() };
    return { action: 'update', href: noteId, etag: base.etag, collection: server.collection || collection, note };
  }

  function saved(ans, values) {
    const stored = ans && ans.note ? ans.note : Object.assign({}, S.server, values);
    return Object.assign({}, S.server, stored, fieldsOf(Object.assign({}, values, stored)), { writable: stored.writable !== false });
  }

  // Saves the draft; true when nothing is left unsaved afterwards.
  async function save(keepEditing) {
    if (!dirty()) {
      if (!keepEditing) S.editing = false;
      render();
      return !S.conflict;
    }
    if (M.validate(S.draft, S.server || {})) {
      render();
      return false;
    }
    clearTimeout(autosaveTimer);
    S.saving = true;
    render();
    try {
      return await enqueue(async () => {
        const values = fieldsOf(S.draft);
        if (!edits(S.base, values).length) return !dirty();
        const ans = await api('POST', '/api/groupware/notes', body(S.base, values));
        S.server = saved(ans, values);
        S.base = fieldsOf(S.server);
        S.conflict = false;
        S.fault = '';
        if (keepEditing) S.draft = Object.assign({}, S.draft, { etag: S.base.etag });
        else {
          S.draft = fieldsOf(S.server);
          S.editing = false;
        }
        return !dirty();
      });
    } catch (e) {
      if (isNotFound(e)) {
        goGone();
        return true;
      }
      if (G.isConflict(e)) {
        S.conflict = true;
        S.fault = t('st.conflict');
      } else {
        S.fault = G.errorText(e);
      }
      return false;
    } finally {
      S.saving = false;
      render();
    }
  }

  function typed() {
    S.draft.text = $('st-text').value;
    S.info = '';
    keep();
    clearTimeout(autosaveTimer);
    if (!S.conflict) autosaveTimer = setTimeout(() => save(true), TIMES.autosave);
    renderFooter();
    $('st-info').hidden = true;
    $('st-title').textContent = labelOf(S.draft);
  }

  async function tick(index) {
    if (!writable() || S.editing || S.saving || S.busy || dirty()) return;
    const next = M.tick(S.base.text, index);
    if (next === null) return;
    S.base.text = next;
    S.draft.text = next;
    render();
    // Nothing is unsaved, so the base is the stored version.
    const against = fieldsOf(S.server);
    const values = Object.assign({}, against, { text: next });
    try {
      await enqueue(async () => {
        const ans = await api('POST', '/api/groupware/notes', body(against, values));
        S.server = saved(ans, values);
        S.base = fieldsOf(S.server);
        S.draft = fieldsOf(S.server);
      });
    } catch (e) {
      if (isNotFound(e)) goGone();
      else {
        try {
          const n = await readNote();
          S.base = fieldsOf(S.server);
          S.draft = fieldsOf(S.server);
          takeNewer(n);
        } catch (x) {
          /* the poll tries again */
        }
        S.info = G.errorText(e);
      }
    }
    render();
  }

  async function reloadOnTop() {
    if (!S.conflict && !S.server) return load();
    try {
      const n = await readNote();
      const mine = S.draft;
      const merged = M.merge(S.base, mine, fieldsOf(n)).note;
      S.server = n;
      S.base = fieldsOf(n);
      S.draft = Object.assign(fieldsOf(merged), { etag: n.etag });
      S.conflict = false;
      S.fault = '';
      S.info = t('st.reloaded');
      keep();
      render();
      if (dirty()) await save(S.editing);
    } catch (e) {
      if (isNotFound(e)) goGone();
      else S.fault = G.errorText(e);
      render();
    }
    return undefined;
  }

  function chooseColour(c) {
    S.swatches = false;
    if (!writable() || !S.draft) return;
    S.draft.color = c;
    keep();
    save(S.editing);
  }

  // The host's request to save before a close or a quit.
  async function flush(reason, request) {
    let ok = !S.conflict;
    if (!S.conflict && dirty()) ok = await save(true);
    await queue;
    ok = ok && !S.conflict && !dirty();
    if (reason === 'close' && ok) {
      S.editing = false;
      render();
    }
    const answer = { note: noteId, saved: ok };
    const n = requestNumber(request);
    if (n !== undefined) answer.request = n;
    await api('POST', '/api/sticky/flushed', answer).catch(() => {});
    return ok;
  }

  // ---- drawing ------------------------------------------------------------------------
  function reportPaper() {
    const paper = hexColour(win.getComputedStyle(doc.body).getPropertyValue('--note-bg')) || hexColour(win.getComputedStyle(doc.body).backgroundColor);
    if (!paper || paper === S.painted) return;
    S.painted = paper;
    api('POST', '/api/sticky/paint', { note: noteId, color: paper }).catch(() => {
      S.painted = '';
    });
  }

  function openEditor() {
    if (!writable() || S.editing) return;
    S.editing = true;
    S.swatches = false;
    render();
    const box = $('st-text');
    box.value = S.draft.text;
    box.focus();
  }

  function drawLines() {
    const out = [];
    const live = writable() && !S.saving && !S.busy && !dirty();
    M.lines(S.draft ? S.draft.text : '').forEach((l, i) => {
      if (l.check) {
        const box = G.el('input', { type: 'checkbox', checked: l.checked, disabled: !live || null, onchange: () => tick(i) });
        out.push(G.el('label', { class: 'st-check', style: 'padding-left:' + l.level * 16 + 'px' }, box, G.el('span', {}, G.linkify(l.label))));
      } else {
        out.push(G.el('p', { class: 'st-line' }, l.text ? G.linkify(l.text) : '\u00a0'));
      }
    });
    $('st-lines').replaceChildren(...out);
  }

  // The note's title, else its first line, else the notes' "no title".
  function labelOf(n) {
    const first = (n.text.split('\n').find((l) => l.trim()) || '').replace(/^\s*- \[[ xX]\] /, '').trim();
    return n.title.trim() || first || t('gw.untitled');
  }

  function renderFooter() {
    const foot = $('st-foot');
    foot.hidden = !S.editing;
    if (!S.editing) return;
    const f = footer(S.draft, S.server || {}, S.saving, M);
    const hint = $('st-hint');
    hint.textContent = f.text || t(f.key);
    hint.dataset.kind = f.kind;
  }

  function render() {
    keep();
    const n = S.draft;
    const label = n ? labelOf(n) : '';
    $('st-title').textContent = label;
    doc.title = label ? label + ' · Quelt Corvel' : 'Quelt Corvel';
    doc.documentElement.lang = lang;
    const colour = n && COLORS.includes(n.color) ? n.color : '';
    doc.body.dataset.paper = colour ? 'set' : 'none';
    if (colour) doc.body.style.setProperty('--note-bg', colour);
    else doc.body.style.removeProperty('--note-bg');
    doc.body.dataset.chrome = chrome;
    $('st-color').hidden = !writable() || S.editing;
    $('st-edit').hidden = !writable() || S.editing;
    $('st-open').hidden = !S.server || S.gone;
    $('st-close').hidden = chrome === 'native';
    for (const id of ['st-color', 'st-edit', 'st-open', 'st-close']) {
      const b = $(id);
      b.title = t(b.dataset.label);
      b.setAttribute('aria-label', b.title);
    }
    drawColours();
    $('st-colors').hidden = !(S.swatches && writable());
    const box = $('st-text');
    box.hidden = !S.editing;
    $('st-lines').hidden = S.editing;
    if (!S.editing) drawLines();
    renderFooter();
    $('st-done').textContent = t('st.done');
    const notice = noticeKey(S);
    $('st-notice').hidden = !notice;
    $('st-notice').textContent = notice ? t(notice) : '';
    $('st-fault').hidden = !S.fault || S.gone;
    $('st-fault-text').textContent = S.fault;
    $('st-reload').textContent = t('st.reload');
    $('st-info').hidden = !S.info;
    $('st-info').textContent = S.info;
    reportPaper();
  }

  function drawColours() {
    const row = $('st-colors');
    if (row.childElementCount) {
      for (const b of row.children) {
        b.setAttribute('aria-checked', String((b.dataset.color === 'none' ? '' : b.dataset.color) === (S.draft ? S.draft.color : '')));
        b.title = t(b.dataset.color === 'none' ? 'st.color.none' : 'notes.color.' + b.dataset.color);
        b.setAttribute('aria-label', b.title);
      }
      return;
    }
    for (const c of [''].concat(COLORS)) {
      row.append(G.el('button', { type: 'button', role: 'radio', class: 'st-swatch', 'data-color': c || 'none', style: c ? 'background:' + c : null, onclick: () => chooseColour(c) }));
    }
    drawColours();
  }

  // ---- start --------------------------------------------------------------------------
  function bind() {
    $('st-color').addEventListener('click', () => {
      S.swatches = !S.swatches;
      render();
    });
    $('st-edit').addEventListener('click', openEditor);
    $('st-lines').addEventListener('dblclick', (e) => {
      if (e.target.closest('a, input, label.st-check input, .gw-link')) return;
      openEditor();
    });
    $('st-open').addEventListener('click', () => {
      api('POST', '/api/window/show', { view: 'notes', id: noteId }).catch(() => {
        S.info = t('st.showFailed');
        render();
      });
    });
    $('st-close').addEventListener('click', () => {
      api('POST', '/api/sticky/close', { note: noteId }).catch(() => {
        S.info = t('st.closeFailed');
        render();
      });
    });
    $('st-reload').addEventListener('click', reloadOnTop);
    $('st-done').addEventListener('click', () => save(false));
    const box = $('st-text');
    box.addEventListener('input', typed);
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' || (e.key === 'Enter' && e.ctrlKey)) {
        e.preventDefault();
        save(false);
      }
    });
    box.addEventListener('blur', () => {
      if (S.editing && dirty()) save(true);
    });
    win.addEventListener('blur', () => {
      if (dirty()) save(true);
    });
    win.addEventListener('focus', poll);
    doc.addEventListener('visibilitychange', () => {
      if (doc.hidden) {
        if (dirty()) save(true);
      } else poll();
    });
    win.addEventListener('pagehide', () => {
      if (dirty()) save(true);
    });
    // The header moves the window: the host does it on request.
    $('st-head').addEventListener('pointerdown', (e) => {
      if (chrome !== 'host' || e.button !== 0 || e.target.closest('button')) return;
      api('POST', '/api/sticky/drag', { note: noteId }).catch(() => {});
    });
    // Files dropped anywhere but into the text box are refused.
    for (const type of ['dragover', 'drop']) {
      doc.addEventListener(type, (e) => {
        const files = e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
        if (files && e.target !== box) {
          e.preventDefault();
          if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
        }
      });
    }
    win.addEventListener('storage', (e) => {
      if (e.key === 'quelt.theme' && win.QueltTheme) {
        win.QueltTheme.set(e.newValue);
      } else if (e.key === 'quelt.lang') {
        lang = pickLang();
        render();
      }
    });
    if (win.QueltTheme) {
      win.QueltTheme.onChange(() => {
        S.painted = '';
        render();
      });
    }
  }

  function start() {
    G.init({ api, t, getLang: () => lang, banner: (kind, text) => {
      S.info = text;
      render();
    } });
    bind();
    render();
    load();
    setInterval(poll, TIMES.poll);
  }

  const page = { flush, rules };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start);
  else start();
  return page;
});
