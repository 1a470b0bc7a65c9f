// Calendar: day, week and month of one calendar, the event form with time
// zones and reminders, and the way in from a reminder notification.
(function () {
  'use strict';
  const ROW = 52;
  const MODES = ['day', 'week', 'month'];
  const RULES = ['', 'FREQ=DAILY', 'FREQ=WEEKLY', 'FREQ=MONTHLY', 'FREQ=YEARLY'];

  let G;
  let root;
  let listPane;
  let detailPane;
  let cals = [];
  let cal = null;
  let mode = 'week';
  let day = new Date();
  let events = [];
  let rows = [];
  let loaded = false;
  let fetchSeq = 0;
  let vlist;
  let msg;
  let select;
  let rangeLabel;
  let modeButtons = {};
  let monthGrid;
  let detail = null;

  const t = (k, v) => G.t(k, v);

  function build() {
    root = document.getElementById('calendar-root');
    if (!root || listPane) return;
    mode = MODES.includes(G.recall('mode')) ? G.recall('mode') : 'week';
    msg = G.messageLine();
    select = G.collectionSelect('calendar.calendar', () => {
      cal = cals.find((c) => c.href === select.select.value) || cal;
      G.remember('cal', cal.href);
      load();
    });
    const modes = G.el('div', { class: 'gw-seg', role: 'group', 'aria-label': t('calendar.mode'), 'data-label': 'calendar.mode' });
    for (const m of MODES) {
      modeButtons[m] = G.el('button', { type: 'button', class: 'gw-seg-btn', 'data-key': 'calendar.' + m, text: t('calendar.' + m), 'aria-pressed': String(m === mode), onclick: () => setMode(m) });
      modes.append(modeButtons[m]);
    }
    rangeLabel = G.el('span', { class: 'gw-range', 'aria-live': 'polite' });
    const nav = G.el(
      'div',
      { class: 'gw-nav' },
      G.iconButton('i-up', 'calendar.prev', () => move(-1), { class: 'icon-btn gw-prev' }),
      G.el('button', { type: 'button', class: 'btn gw-today', 'data-key': 'calendar.today', text: t('calendar.today'), onclick: () => goDay(new Date()) }),
      G.iconButton('i-up', 'calendar.next', () => move(1), { class: 'icon-btn gw-next' }),
      rangeLabel,
    );
    monthGrid = G.el('div', { class: 'gw-month', role: 'group', hidden: true });
    vlist = G.virtualList({ rowHeight: ROW, label: t('calendar.title'), draw: drawRow });
    listPane = G.el(
      'div',
      { class: 'gw-pane gw-list-pane' },
      G.paneHead('calendar.title', { actions: [G.iconButton('i-refresh', 'gw.refresh', () => refresh()), G.el('button', { type: 'button', class: 'btn primary gw-new', 'data-key': 'gw.new', text: t('gw.new'), onclick: () => openForm(null) })] }),
      G.el('div', { class: 'gw-toolbar' }, select.element, modes),
      nav,
      msg.element,
      monthGrid,
      vlist.element,
    );
    detailPane = G.el('div', { class: 'gw-pane gw-detail-pane', hidden: true });
    root.append(listPane, detailPane);
    loader = G.sectionLoader(listPane, msg, async (fresh) => {
      await loadCalendars(fresh);
      await load();
    }, () => loaded);
  }

  // ---- the list -----------------------------------------------------------------------
  const startOf = (ev) => G.parseWhen(ev.start);
  function endOf(ev) {
    const s = startOf(ev);
    const e = G.parseWhen(ev.end);
    if (e && s && e > s) return e;
    if (!s) return null;
    return ev.allDay ? new Date(s.getFullYear(), s.getMonth(), s.getDate() + 1) : s;
  }

  // Start and end of an event, read once: a month can hold thousands.
  const spans = new WeakMap();
  function span(ev) {
    let v = spans.get(ev);
    if (!v) {
      const s = startOf(ev);
      v = { s, e: s ? endOf(ev) : null, t: s ? s.getTime() : 0 };
      spans.set(ev, v);
    }
    return v;
  }

  function timeText(ev) {
    if (ev.allDay) return t('calendar.allDay');
    const s = startOf(ev);
    if (!s) return '';
    const e = endOf(ev);
    return G.formatTime(s) + (e && e > s ? ' – ' + G.formatTime(e) : '');
  }

  function buildRows() {
    const r = G.range(mode, day);
    const byDay = new Map();
    for (const ev of events) {
      const { s, e } = span(ev);
      if (!s) {
        // Shown on the first day rather than dropped.
        push(byDay, G.ymd(r.from), ev);
        continue;
      }
      let d = new Date(Math.max(s.getTime(), r.from.getTime()));
      d = new Date(d.getFullYear(), d.getMonth(), d.getDate());
      const last = e > s ? new Date(e.getTime() - 1) : s;
      for (let n = 0; d <= last && d <= r.to && n < 62; n++) {
        push(byDay, G.ymd(d), ev);
        d = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1);
      }
    }
    const out = [];
    for (let d = new Date(r.from); d <= r.to; d = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1)) {
      const list = byDay.get(G.ymd(d)) || [];
      if (mode === 'month' && !list.length) continue;
      out.push({ head: true, date: new Date(d), count: list.length });
      list.sort((a, b) => (b.allDay ? 1 : 0) - (a.allDay ? 1 : 0) || span(a).t - span(b).t);
      for (const ev of list) out.push({ ev, date: new Date(d) });
      if (!list.length) out.push({ none: true, date: new Date(d) });
    }
    return out;
  }
  function push(map, key, ev) {
    if (!map.has(key)) map.set(key, []);
    map.get(key).push(ev);
  }

  function drawRow(r) {
    if (r.head) {
      const today = G.ymd(r.date) === G.ymd(new Date());
      return G.el('div', { class: 'gw-vrow gw-dayhead' + (today ? ' today' : ''), tabindex: '-1', 'data-focus': '', 'data-day': G.ymd(r.date) }, G.el('span', { text: G.formatDate(r.date, { weekday: 'long', day: 'numeric', month: 'long' }) }));
    }
    if (r.none) return G.el('div', { class: 'gw-vrow gw-none' }, G.el('span', { class: 'muted', 'data-key': 'calendar.none', text: t('calendar.none') }));
    const ev = r.ev;
    const sub = [timeText(ev), ev.location].filter(Boolean).join(' · ');
    return G.el(
      'div',
      { class: 'gw-vrow' },
      G.el(
        'button',
        { type: 'button', class: 'gw-row gw-event' + (ev.allDay ? ' allday' : ''), 'data-focus': '', 'data-href': ev.href, 'data-start': ev.start || '', onclick: () => openForm(ev) },
        G.el('span', { class: 'gw-bar', 'aria-hidden': 'true' }),
        G.el('span', { class: 'gw-row-text' }, G.el('span', { class: 'gw-row-title', text: ev.summary || t('gw.untitled') }), G.el('span', { class: 'gw-row-sub', text: sub })),
        ev.rrule ? G.el('span', { class: 'gw-badge', 'aria-label': t('calendar.repeats'), title: t('calendar.repeats'), text: '↻' }) : null,
      ),
    );
  }

  function drawMonth() {
    monthGrid.hidden = mode !== 'month';
    if (mode !== 'month') return;
    const r = G.range('month', day);
    const counts = new Map();
    for (const x of rows) if (x.head) counts.set(G.ymd(x.date), x.count);
    const cells = [];
    const lead = (r.from.getDay() + 6) % 7;
    const names = [];
    for (let i = 0; i < 7; i++) names.push(G.el('span', { class: 'gw-wd', 'aria-hidden': 'true', text: G.formatDate(new Date(2024, 0, 1 + i), { weekday: 'narrow' }) }));
    for (let i = 0; i < lead; i++) cells.push(G.el('span', { class: 'gw-cell empty', 'aria-hidden': 'true' }));
    for (let d = new Date(r.from); d <= r.to; d = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1)) {
      const key = G.ymd(d);
      const n = counts.get(key) || 0;
      const label = G.formatDate(d, { weekday: 'long', day: 'numeric', month: 'long' }) + (n ? ', ' + t(n === 1 ? 'calendar.count1' : 'calendar.count', { n }) : '');
      cells.push(
        G.el(
          'button',
          { type: 'button', class: 'gw-cell' + (n ? ' busy' : '') + (key === G.ymd(new Date()) ? ' today' : ''), onclick: () => showDay(key) },
          G.el('span', { 'aria-hidden': 'true', text: String(d.getDate()) }),
          n ? G.el('span', { class: 'gw-dot', 'aria-hidden': 'true', text: n > 99 ? '99+' : String(n) }) : null,
          G.el('span', { class: 'sr-only', text: label }),
        ),
      );
    }
    monthGrid.replaceChildren(...names, ...cells);
    monthGrid.setAttribute('aria-label', rangeLabel.textContent);
  }

  function showDay(key) {
    const i = rows.findIndex((x) => x.head && G.ymd(x.date) === key);
    if (i >= 0) {
      vlist.scrollToIndex(i, true);
      vlist.focusIndex(i);
    } else {
      msg.show(t('calendar.none'), 'info');
    }
  }

  function renderRange() {
    const r = G.range(mode, day);
    if (mode === 'day') rangeLabel.textContent = G.formatDate(r.from, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
    else if (mode === 'month') rangeLabel.textContent = G.formatDate(r.from, { month: 'long', year: 'numeric' });
    else rangeLabel.textContent = G.formatDate(r.from, { day: 'numeric', month: 'short' }) + ' – ' + G.formatDate(r.to, { day: 'numeric', month: 'short', year: 'numeric' });
    for (const m of MODES) modeButtons[m].setAttribute('aria-pressed', String(m === mode));
  }

  function render(keepScroll) {
    rows = buildRows();
    renderRange();
    drawMonth();
    vlist.set(rows, keepScroll);
  }

  async function loadCalendars(refresh) {
    const cols = await G.collections(refresh);
    cals = cols.calendars.filter((c) => !Array.isArray(c.components) || c.components.includes('VEVENT'));
    cal = G.pickCollection(cals, G.recall('cal'));
    select.fill(cals, cal && cal.href);
  }

  // Fetches the mode's range around `day`; an older answer arriving late is
  // dropped.
  async function load() {
    msg.clear();
    renderRange();
    if (!cal) {
      events = [];
      render();
      return;
    }
    const seq = ++fetchSeq;
    const r = G.range(mode, day);
    const release = G.busy(listPane);
    try {
      const got = await G.list('events', cal.href, { from: r.from.toISOString(), to: r.to.toISOString() });
      if (seq !== fetchSeq) return;
      events = got;
      loaded = true;
    } catch (e) {
      if (seq !== fetchSeq) return;
      events = [];
      msg.error(e);
    } finally {
      release();
    }
    render();
  }

  function setMode(m) {
    if (m === mode) return;
    mode = m;
    G.remember('mode', m);
    load();
  }
  function move(n) {
    day = G.shift(mode, day, n);
    load();
  }
  function goDay(d) {
    day = d;
    load();
  }


  // ---- the form ------------------------------------------------------------------------
  function addDays(date, n) {
    const [y, m, d] = date.split('-').map(Number);
    return G.ymd(new Date(y, m - 1, d + n));
  }

  function formValues(ev, tz) {
    const s = G.instantToZoned(ev.start, ev.allDay ? '' : tz);
    let e = ev.end ? G.instantToZoned(ev.end, ev.allDay ? '' : tz) : s;
    if (ev.allDay) {
      const sd = G.isDateOnly(ev.start) ? ev.start : s.date;
      const ed = G.isDateOnly(ev.end) ? ev.end : e.date;
      e = { date: ed && ed > sd ? addDays(ed, -1) : sd, time: '' };
      return { start: sd, startTime: '09:00', end: e.date, endTime: '10:00' };
    }
    return { start: s.date, startTime: s.time, end: e.date || s.date, endTime: e.time || s.time };
  }

  function reminderRow(box, value, addBtn) {
    const sel = G.el('select', { class: 'gw-select', 'aria-label': t('calendar.reminder'), 'data-label': 'calendar.reminder' });
    for (const n of G.reminderChoices(value)) sel.append(G.el('option', { value: String(n), text: G.reminderLabel(n) }));
    sel.value = String(value);
    const row = G.el('div', { class: 'gw-typed-row' }, sel, G.iconButton('i-close', 'calendar.removeReminder', () => {
      row.remove();
      addBtn.focus();
    }));
    box.insertBefore(row, addBtn);
    return sel;
  }

  function openForm(ev, focusFirst) {
    const isNew = !ev;
    const writable = !!(cal && cal.writable);
    let e = ev;
    if (isNew) {
      const base = new Date(day);
      const now = new Date();
      base.setHours(G.ymd(base) === G.ymd(now) ? now.getHours() + 1 : 9, 0, 0, 0);
      const end = new Date(base.getTime() + 3600000);
      const last = G.recallJson('reminders', [15]);
      e = { summary: '', start: base.toISOString(), end: end.toISOString(), allDay: false, tzid: G.localZone(), reminders: (Array.isArray(last) ? last : []).map((m) => ({ minutes: m })) };
    }
    const tz = G.validZone(e.tzid) ? e.tzid : G.localZone();
    const v = formValues(e, tz);
    const f = {
      summary: G.el('input', { type: 'text', class: 'gw-input', value: e.summary || '' }),
      location: G.el('input', { type: 'text', class: 'gw-input', value: e.location || '' }),
      allDay: G.el('input', { type: 'checkbox', class: 'gw-check', checked: !!e.allDay }),
      start: G.el('input', { type: 'date', class: 'gw-input', value: v.start }),
      startTime: G.el('input', { type: 'time', class: 'gw-input', value: v.startTime }),
      end: G.el('input', { type: 'date', class: 'gw-input', value: v.end }),
      endTime: G.el('input', { type: 'time', class: 'gw-input', value: v.endTime }),
      tzid: G.el('select', { class: 'gw-select' }, G.zones(tz).map((z) => G.el('option', { value: z, text: z.replace(/_/g, ' ') }))),
      rrule: G.el('select', { class: 'gw-select' }),
      description: G.el('textarea', { class: 'gw-input', rows: '3' }),
    };
    f.tzid.value = tz;
    f.description.value = e.description || '';
    const rules = RULES.slice();
    if (e.rrule && !rules.includes(e.rrule)) rules.push(e.rrule);
    for (const r of rules) f.rrule.append(G.el('option', { value: r, 'data-key': r ? (RULES.includes(r) ? 'calendar.rule.' + r.slice(5).toLowerCase() : null) : 'calendar.rule.none', text: r ? (RULES.includes(r) ? t('calendar.rule.' + r.slice(5).toLowerCase()) : r) : t('calendar.rule.none') }));
    f.rrule.value = e.rrule || '';
    const reminders = G.el('div', { class: 'gw-typed' });
    const addReminder = G.el('button', { type: 'button', class: 'btn gw-add', 'data-key': 'calendar.addReminder', text: t('calendar.addReminder'), onclick: () => reminderRow(reminders, 15, addReminder).focus() });
    reminders.append(addReminder);
    const fixed = [];
    for (const r of Array.isArray(e.reminders) ? e.reminders : []) {
      if (r && Number.isFinite(Number(r.minutes)) && r.minutes !== null && r.minutes !== '') reminderRow(reminders, Number(r.minutes), addReminder);
      else if (r) fixed.push(r);
    }
    for (const r of fixed) {
      const when = G.parseWhen(r.at);
      reminders.prepend(G.el('p', { class: 'muted gw-fixed', text: t('gw.reminder.fixed', { when: when ? G.formatDate(when) + ' ' + G.formatTime(when) : String(r.at || '') }) }));
    }
    const times = [f.startTime, f.endTime, f.tzid];
    const syncAllDay = () => {
      for (const n of times) n.closest('.gw-field').hidden = f.allDay.checked;
    };
    f.allDay.addEventListener('change', syncAllDay);
    const fmsg = G.messageLine();
    const actions = G.formActions({ onReload: () => reloadStored(), onDelete: isNew ? null : () => remove() });
    const state = { msg: fmsg, actions };
    const link = e.url ? G.el('p', { class: 'gw-url' }, G.linkify(e.url)) : null;
    const form = G.el(
      'form',
      { class: 'gw-form', novalidate: true },
      G.field('calendar.summary', f.summary),
      G.field('calendar.location', f.location),
      G.el('label', { class: 'gw-checkrow' }, f.allDay, G.el('span', { 'data-key': 'calendar.allDay', text: t('calendar.allDay') })),
      G.el('div', { class: 'gw-grid2' }, G.field('calendar.start', f.start), G.field('calendar.startTime', f.startTime)),
      G.el('div', { class: 'gw-grid2' }, G.field('calendar.end', f.end), G.field('calendar.endTime', f.endTime)),
      G.field('gw.timezone', f.tzid),
      G.field('calendar.repeat', f.rrule),
      G.el('fieldset', { class: 'gw-fieldset' }, G.el('legend', { 'data-key': 'calendar.reminders', text: t('calendar.reminders') }), reminders),
      G.field('calendar.description', f.description),
      link,
      fmsg.element,
      actions.row,
    );
    syncAllDay();
    const read = () => ({
      summary: f.summary.value,
      location: f.location.value,
      description: f.description.value,
      allDay: f.allDay.checked,
      start: f.start.value,
      startTime: f.startTime.value,
      end: f.end.value,
      endTime: f.endTime.value,
      tzid: f.tzid.value,
      rrule: f.rrule.value,
      reminders: [...reminders.querySelectorAll('select')].map((s) => Number(s.value)),
    });
    const base = read();
    detail = { ev, form, read, f, state };
    form.addEventListener('submit', (x) => {
      x.preventDefault();
      submit();
    });
    if (!writable) G.lockForm(form, fmsg, isNew);
    G.showDetail(listPane, detailPane, G.paneHead(isNew ? 'calendar.new' : 'calendar.event', { onBack: popOne }), form);
    if (writable && focusFirst !== false) f.summary.focus();
    else detailPane.querySelector('.icon-btn').focus();

    function datesChanged(now) {
      return ['allDay', 'start', 'startTime', 'end', 'endTime', 'tzid'].some((k) => now[k] !== base[k]);
    }

    async function submit() {
      if (state.busy) return;
      const now = read();
      if (!now.summary.trim()) return fmsg.show(t('gw.err.needsSummary'));
      if (ev && ev.exception) return fmsg.show(t('gw.err.exception'));
      if (ev && (ev.rrule || '') !== now.rrule && ev.rrule) return fmsg.show(t('gw.err.ruleChange'));
      let start;
      let end;
      if (now.allDay) {
        start = now.start;
        end = addDays(now.end && now.end >= now.start ? now.end : now.start, 1);
      } else {
        start = G.zonedToInstant(now.start, now.startTime, now.tzid).toISOString();
        end = G.zonedToInstant(now.end || now.start, now.endTime || now.startTime, now.tzid).toISOString();
      }
      if (!now.start || end < start) return fmsg.show(t('gw.err.badDates'));
      const event = { summary: now.summary, location: now.location, description: now.description, allDay: now.allDay, tzid: now.allDay ? '' : now.tzid, reminders: now.reminders.map((m) => ({ minutes: m })).concat(fixed) };
      if (!ev || !ev.rrule) event.rrule = now.rrule;
      if (!ev || !ev.rrule || datesChanged(now)) {
        event.start = start;
        event.end = end;
        // An occurrence's new dates move the whole series by the same shift.
        if (ev && ev.rrule) event.recurrenceId = ev.recurrenceId || ev.start;
      }
      await G.write(state, async () => {
        const body = isNew ? { action: 'create', collection: cal.href, event } : { action: 'update', collection: cal.href, href: ev.href, etag: ev.etag, event };
        await G.api('POST', '/api/groupware/events', body);
        if (isNew) G.remember('reminders', now.reminders);
        popOne();
        await load();
        msg.show(t('gw.saved'), 'info');
      });
    }

    async function reloadStored() {
      try {
        const r = G.range(mode, day);
        const all = await G.list('events', cal.href, { from: r.from.toISOString(), to: r.to.toISOString() });
        const stored = all.find((x) => x.href === ev.href && x.start === ev.start) || all.find((x) => x.href === ev.href);
        if (!stored) throw Object.assign(new Error('notFound'), { status: 404 });
        const mine = read();
        const sv = Object.assign(formValues(stored, G.validZone(stored.tzid) ? stored.tzid : G.localZone()), { summary: stored.summary || '', location: stored.location || '', description: stored.description || '', allDay: !!stored.allDay, tzid: stored.tzid || mine.tzid, rrule: stored.rrule || '' });
        for (const k of ['summary', 'location', 'description', 'start', 'startTime', 'end', 'endTime', 'tzid', 'rrule']) {
          if (mine[k] === base[k] && sv[k] !== undefined) f[k].value = sv[k];
          base[k] = sv[k];
        }
        if (mine.allDay === base.allDay) f.allDay.checked = sv.allDay;
        base.allDay = sv.allDay;
        syncAllDay();
        Object.assign(ev, stored);
        actions.reload.hidden = true;
        fmsg.show(t('gw.reloaded'), 'info');
      } catch (x) {
        fmsg.error(x);
      }
    }

    async function remove() {
      const many = !!ev.rrule;
      if (!(await G.confirmDelete(many ? 'calendar.confirmDeleteSeries' : 'gw.confirmDelete', ev.summary || t('gw.untitled')))) return;
      await G.write(state, async () => {
        await G.api('POST', '/api/groupware/events', { action: 'delete', href: ev.href, etag: ev.etag });
        popOne();
        await load();
        msg.show(t('gw.deleted'), 'info');
      });
    }
  }

  function popOne() {
    if (!detail) return;
    const ev = detail.ev;
    detail = null;
    G.hideDetail(listPane, detailPane);
    const i = ev ? rows.findIndex((r) => r.ev && r.ev.href === ev.href && r.ev.start === ev.start) : -1;
    if (i >= 0) vlist.focusIndex(i);
  }

  let loader;
  function ensure() {
    build();
    return loader.ensure();
  }
  const refresh = () => loader.refresh();

  // From a reminder: the date of `at`, that range, the row of event `id`.
  async function goTo(id, at) {
    build();
    if (detail) popOne();
    const when = G.parseWhen(at) || new Date();
    day = new Date(when.getFullYear(), when.getMonth(), when.getDate());
    if (!cals.length || !loaded) {
      await ensure();
    }
    // The event may live in any calendar: look in the open one first.
    const order = [cal].concat(cals.filter((c) => c !== cal)).filter(Boolean);
    for (const c of order) {
      if (c !== cal) {
        cal = c;
        select.select.value = c.href;
      }
      await load();
      const hit = events.find((e) => e.href === id && (!at || e.start === at)) || events.find((e) => e.href === id);
      if (hit) {
        G.remember('cal', cal.href);
        openForm(hit, false);
        return true;
      }
    }
    msg.show(t('gw.err.notFound'), 'error');
    return false;
  }

  const strings = {
    en: {
      'calendar.title': 'Calendar',
      'calendar.calendar': 'Calendar',
      'calendar.mode': 'View',
      'calendar.day': 'Day',
      'calendar.week': 'Week',
      'calendar.month': 'Month',
      'calendar.today': 'Today',
      'calendar.prev': 'Previous',
      'calendar.next': 'Next',
      'calendar.none': 'No events',
      'calendar.count': '{n} events',
      'calendar.count1': 'one event',
      'calendar.allDay': 'All day',
      'calendar.repeats': 'Repeats',
      'calendar.new': 'New event',
      'calendar.event': 'Event',
      'calendar.summary': 'Title',
      'calendar.location': 'Place',
      'calendar.start': 'Starts',
      'calendar.startTime': 'At',
      'calendar.end': 'Ends',
      'calendar.endTime': 'At',
      'calendar.repeat': 'Repeat',
      'calendar.rule.none': 'Does not repeat',
      'calendar.rule.daily': 'Every day',
      'calendar.rule.weekly': 'Every week',
      'calendar.rule.monthly': 'Every month',
      'calendar.rule.yearly': 'Every year',
      'calendar.reminders': 'Reminders',
      'calendar.reminder': 'Reminder',
      'calendar.addReminder': 'Add a reminder',
      'calendar.removeReminder': 'Remove the reminder',
      'calendar.description': 'Description',
      'calendar.confirmDeleteSeries': 'Delete every occurrence of “{name}”?',
    },
    it: {
      'calendar.title': 'Calendario',
      'calendar.calendar': 'Calendario',
      'calendar.mode': 'Vista',
      'calendar.day': 'Giorno',
      'calendar.week': 'Settimana',
      'calendar.month': 'Mese',
      'calendar.today': 'Oggi',
      'calendar.prev': 'Precedente',
      'calendar.next': 'Successivo',
      'calendar.none': 'Nessun evento',
      'calendar.count': '{n} eventi',
      'calendar.count1': 'un evento',
      'calendar.allDay': 'Tutto il giorno',
      'calendar.repeats': 'Si ripete',
      'calendar.new': 'Nuovo evento',
      'calendar.event': 'Evento',
      'calendar.summary': 'Titolo',
      'calendar.location': 'Luogo',
      'calendar.start': 'Inizio',
      'calendar.startTime': 'Alle',
      'calendar.end': 'Fine',
      'calendar.endTime': 'Alle',
      'calendar.repeat': 'Ripeti',
      'calendar.rule.none': 'Non si ripete',
      'calendar.rule.daily': 'Ogni giorno',
      'calendar.rule.weekly': 'Ogni settimana',
      'calendar.rule.monthly': 'Ogni mese',
      'calendar.rule.yearly': 'Ogni anno',
      'calendar.reminders': 'Promemoria',
      'calendar.reminder': 'Promemoria',
      'calendar.addReminder': 'Aggiungi un promemoria',
      'calendar.removeReminder': 'Rimuovi il promemoria',
      'calendar.description': 'Descrizione',
      'calendar.confirmDeleteSeries': 'Eliminare tutte le occorrenze di «{name}»?',
    },
  };

  window.QueltCalendarUI = {
    strings,
    init() {
      G = window.QueltGroupware;
      build();
    },
    open: () => ensure(),
    close() {
      if (detail) popOne();
    },
    inDetail: () => !!detail,
    popOne,
    goTo,
    retranslate() {
      if (!root) return;
      G.retranslate(root);
      if (listPane) render(true);
    },
  };
})();
