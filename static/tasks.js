// Tasks: the tasks of every calendar that can hold them, in one ordered
// list with filters, completed from their rows, edited in a form.
(function () {
  'use strict';
  const ROW = 56;
  const LIMITS = { summary: 1000, description: 20000 };
  const PRIORITIES = [0, 1, 5, 9];
  const FILTERS = ['open', 'done', 'all'];

  let G;
  let root;
  let listPane;
  let detailPane;
  let cals = [];
  let tasks = [];
  let shown = [];
  let loaded = false;
  let vlist;
  let msg;
  let filterSel;
  let calSel;
  let detail = null;
  const inFlight = new Set(); // hrefs with a completion being saved

  const t = (k, v) => G.t(k, v);

  function build() {
    root = document.getElementById('tasks-root');
    if (!root || listPane) return;
    msg = G.messageLine();
    filterSel = G.el('select', { class: 'gw-select', 'aria-label': t('tasks.filter'), 'data-label': 'tasks.filter', onchange: () => {
        G.remember('tasksFilter', filterSel.value);
        filter();
      } }, FILTERS.map((f) => G.el('option', { value: f, 'data-key': 'tasks.filter.' + f, text: t('tasks.filter.' + f) })));
    filterSel.value = FILTERS.includes(G.recall('tasksFilter')) ? G.recall('tasksFilter') : 'open';
    calSel = G.el('select', { class: 'gw-select', 'aria-label': t('tasks.calendar'), 'data-label': 'tasks.calendar', onchange: () => {
        G.remember('tasksCalendar', calSel.value);
        filter();
      } });
    vlist = G.virtualList({ rowHeight: ROW, label: t('tasks.title'), draw: drawRow });
    listPane = G.el(
      'div',
      { class: 'gw-pane gw-list-pane' },
      G.paneHead('tasks.title', { actions: [G.iconButton('i-refresh', 'gw.refresh', () => refresh()), G.el('button', { type: 'button', class: 'btn primary gw-new', 'data-key': 'gw.new', text: t('gw.new'), onclick: () => openForm(null) })] }),
      G.el('div', { class: 'gw-toolbar' }, filterSel, calSel),
      msg.element,
      vlist.element,
    );
    detailPane = G.el('div', { class: 'gw-pane gw-detail-pane', hidden: true });
    root.append(listPane, detailPane);
    loader = G.sectionLoader(listPane, msg, (fresh) => loadAll(fresh), () => loaded);
  }

  const calOf = (task) => cals.find((c) => c.href === task.collection);
  const changeable = (task) => !task.rrule && !!(calOf(task) && calOf(task).writable);

  function dueText(task) {
    if (!task.due) return '';
    const d = G.taskDue(task);
    if (!d) return String(task.due); // unreadable: shown as stored
    if (task.allDay || G.isDateOnly(task.due)) return G.formatDate(d, { weekday: 'short', day: 'numeric', month: 'short' });
    return G.formatDate(d, { weekday: 'short', day: 'numeric', month: 'short' }) + ' ' + G.formatTime(d);
  }

  function drawRow(task) {
    const overdue = G.taskOverdue(task, Date.now());
    const rank = G.PRIORITY_RANK(task.priority);
    const can = changeable(task) && !inFlight.has(task.href);
    const box = G.el('input', { type: 'checkbox', class: 'gw-task-check', checked: !!task.completed, disabled: !can || null, 'aria-label': t(task.completed ? 'tasks.reopen' : 'tasks.complete') + ': ' + (task.summary || t('gw.untitled')), onchange: () => complete(task, box.checked) });
    const cal = calOf(task);
    const sub = [dueText(task), cals.length > 1 && cal ? cal.displayName : ''].filter(Boolean).join(' · ');
    return G.el(
      'div',
      { class: 'gw-vrow gw-task' + (task.completed ? ' done' : '') + (overdue ? ' overdue' : '') },
      box,
      G.el(
        'button',
        { type: 'button', class: 'gw-row', 'data-focus': '', 'data-href': task.href, onclick: () => openForm(task) },
        G.el('span', { class: 'gw-row-text' }, G.el('span', { class: 'gw-row-title', text: task.summary || t('gw.untitled') }), G.el('span', { class: 'gw-row-sub' + (overdue ? ' overdue' : ''), text: (overdue ? t('tasks.overdue') + ' · ' : '') + sub })),
        rank < 3 ? G.el('span', { class: 'gw-prio p' + rank, text: t('tasks.priority.' + ['high', 'medium', 'low'][rank]) }) : null,
      ),
    );
  }

  function filter() {
    const f = filterSel.value;
    const c = calSel.value;
    const now = Date.now();
    shown = tasks.filter((x) => (f === 'all' || (f === 'done' ? !!x.completed : !x.completed)) && (!c || x.collection === c)).sort((a, b) => G.compareTasks(a, b, now));
    vlist.set(shown, true);
    if (!shown.length && loaded && !msg.element.textContent) msg.show(t('gw.empty'), 'info');
    else if (shown.length && msg.element.dataset.kind === 'info') msg.clear();
  }

  async function loadAll(refresh) {
    msg.clear();
    const cols = await G.collections(refresh);
    cals = cols.calendars.filter(G.holdsTasks);
    const remembered = G.recall('tasksCalendar') || '';
    calSel.replaceChildren(G.el('option', { value: '', 'data-key': 'tasks.allCalendars', text: t('tasks.allCalendars') }), ...cals.map((c) => G.el('option', { value: c.href, text: c.displayName || c.href })));
    calSel.value = cals.some((c) => c.href === remembered) ? remembered : '';
    calSel.hidden = cals.length < 2;
    const release = G.busy(listPane);
    const failed = [];
    const answers = await Promise.all(
      cals.map((c) =>
        G.list('tasks', c.href).then(
          (list) => list.map((x) => Object.assign(x, { collection: x.collection || c.href })),
          (e) => {
            failed.push({ c, e });
            return [];
          },
        ),
      ),
    );
    release();
    tasks = answers.flat();
    loaded = true;
    if (failed.length) msg.show(failed.map((x) => (x.c.displayName || x.c.href) + ': ' + G.errorText(x.e)).join(' · '), 'error');
    filter();
  }


  function taskBody(task, over) {
    const keep = {};
    for (const k of ['summary', 'description', 'due', 'allDay', 'tzid', 'priority', 'completed']) if (task[k] !== undefined) keep[k] = task[k];
    return Object.assign(keep, over);
  }

  async function complete(task, done) {
    if (inFlight.has(task.href)) return;
    inFlight.add(task.href);
    msg.clear();
    const was = !!task.completed;
    task.completed = done;
    vlist.set(shown, true);
    try {
      const ans = await G.api('POST', '/api/groupware/tasks', { action: 'update', collection: task.collection, href: task.href, etag: task.etag, task: taskBody(task, { completed: done }) });
      if (ans && ans.task) Object.assign(task, ans.task);
    } catch (e) {
      task.completed = was;
      msg.error(e);
    } finally {
      inFlight.delete(task.href);
      filter();
    }
  }

  // ---- the form ---------------------------------------------------------------------------
  function dueValues(task) {
    if (!task || !task.due) return { dueDate: '', dueTime: '', allDay: true, tzid: G.localZone() };
    if (G.isDateOnly(task.due)) return { dueDate: task.due, dueTime: '', allDay: true, tzid: G.localZone() };
    const tz = G.validZone(task.tzid) ? task.tzid : G.localZone();
    const z = G.instantToZoned(task.due, tz);
    return { dueDate: z.date, dueTime: task.allDay ? '' : z.time, allDay: !!task.allDay || !z.date, tzid: tz };
  }

  function openForm(task) {
    const isNew = !task;
    const writableCals = cals.filter((c) => c.writable);
    const writable = isNew ? writableCals.length > 0 : changeable(task);
    const dv = dueValues(task);
    const f = {
      summary: G.el('input', { type: 'text', class: 'gw-input', value: (task && task.summary) || '' }),
      description: G.el('textarea', { class: 'gw-input', rows: '4' }),
      dueDate: G.el('input', { type: 'date', class: 'gw-input', value: dv.dueDate }),
      allDay: G.el('input', { type: 'checkbox', class: 'gw-check', checked: dv.allDay }),
      dueTime: G.el('input', { type: 'time', class: 'gw-input', value: dv.dueTime }),
      tzid: G.el('select', { class: 'gw-select' }, G.zones(dv.tzid).map((z) => G.el('option', { value: z, text: z.replace(/_/g, ' ') }))),
      priority: G.el('select', { class: 'gw-select' }, PRIORITIES.map((p) => G.el('option', { value: String(p), 'data-key': 'tasks.priority.' + ['none', 'high', 'medium', 'low'][PRIORITIES.indexOf(p)], text: t('tasks.priority.' + ['none', 'high', 'medium', 'low'][PRIORITIES.indexOf(p)]) }))),
      collection: G.el('select', { class: 'gw-select' }, (isNew ? writableCals : cals).map((c) => G.el('option', { value: c.href, text: c.displayName || c.href }))),
    };
    f.description.value = (task && task.description) || '';
    f.tzid.value = dv.tzid;
    const p = Number(task && task.priority) || 0;
    if (!PRIORITIES.includes(p)) f.priority.append(G.el('option', { value: String(p), text: String(p) }));
    f.priority.value = String(p);
    f.collection.value = isNew ? calSel.value || (writableCals.find((c) => G.isPersonal(c.href)) || writableCals[0] || {}).href || '' : task.collection;
    if (!isNew) f.collection.disabled = true;
    const syncAllDay = () => {
      f.dueTime.closest('.gw-field').hidden = f.allDay.checked;
      f.tzid.closest('.gw-field').hidden = f.allDay.checked;
    };
    f.allDay.addEventListener('change', syncAllDay);
    const counters = { summary: G.el('span', { class: 'gw-counter' }), description: G.el('span', { class: 'gw-counter' }) };
    const count = () => {
      counters.summary.textContent = window.QueltNotesModel.counter(f.summary.value.length, LIMITS.summary);
      counters.description.textContent = window.QueltNotesModel.counter(f.description.value.length, LIMITS.description);
    };
    f.summary.addEventListener('input', count);
    f.description.addEventListener('input', count);
    const fmsg = G.messageLine();
    const actions = G.formActions({ onReload: () => reloadStored(), onDelete: isNew ? null : () => remove() });
    const state = { msg: fmsg, actions };
    const form = G.el(
      'form',
      { class: 'gw-form', novalidate: true },
      G.el('div', { class: 'gw-with-counter' }, G.field('tasks.summary', f.summary), counters.summary),
      G.field('tasks.collection', f.collection),
      G.el('div', { class: 'gw-grid2' }, G.field('tasks.due', f.dueDate), G.field('tasks.dueTime', f.dueTime)),
      G.el('label', { class: 'gw-checkrow' }, f.allDay, G.el('span', { 'data-key': 'tasks.allDay', text: t('tasks.allDay') })),
      G.field('gw.timezone', f.tzid),
      G.field('tasks.priority', f.priority),
      G.el('div', { class: 'gw-with-counter' }, G.field('tasks.description', f.description), counters.description),
      task && task.rrule ? G.el('p', { class: 'note', 'data-key': 'tasks.repeating', text: t('tasks.repeating') }) : null,
      fmsg.element,
      actions.row,
    );
    syncAllDay();
    count();
    const read = () => ({ summary: f.summary.value, description: f.description.value, dueDate: f.dueDate.value, dueTime: f.dueTime.value, allDay: f.allDay.checked, tzid: f.tzid.value, priority: Number(f.priority.value) });
    const base = read();
    detail = { task, read, state };
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      submit();
    });
    if (!writable) G.lockForm(form, fmsg, isNew);
    G.showDetail(listPane, detailPane, G.paneHead(isNew ? 'tasks.new' : 'tasks.task', { onBack: popOne }), form);
    if (writable) f.summary.focus();
    else detailPane.querySelector('.icon-btn').focus();

    function dueOf(v) {
      if (!v.dueDate) return { due: '', allDay: false, tzid: '' };
      if (v.allDay || !v.dueTime) return { due: v.dueDate, allDay: true, tzid: '' };
      return { due: G.zonedToInstant(v.dueDate, v.dueTime, v.tzid).toISOString(), allDay: false, tzid: v.tzid };
    }
    const sameDue = (a, b) => a.dueDate === b.dueDate && a.dueTime === b.dueTime && a.allDay === b.allDay && a.tzid === b.tzid;

    async function submit() {
      if (state.busy) return;
      const v = read();
      if (!v.summary.trim()) return fmsg.show(t('gw.err.needsSummary'));
      // Only new input is held to the limits; stored text comes back as it was.
      if (v.summary.length > LIMITS.summary && !(task && task.summary === v.summary)) return fmsg.show(t('gw.err.titleTooLong'));
      if (v.description.length > LIMITS.description && !(task && task.description === v.description)) return fmsg.show(t('gw.err.descriptionTooLong'));
      const out = { summary: v.summary, description: v.description, priority: v.priority };
      // An unchanged due date is sent back as stored, even if unreadable here.
      if (!task || !sameDue(v, base)) Object.assign(out, dueOf(v));
      else Object.assign(out, { due: task.due || '', allDay: !!task.allDay, tzid: task.tzid || '' });
      await G.write(state, async () => {
        const col = isNew ? f.collection.value : task.collection;
        if (!col) throw new Error('readOnly');
        const body = isNew ? { action: 'create', collection: col, task: Object.assign(out, { completed: false }) } : { action: 'update', collection: col, href: task.href, etag: task.etag, task: Object.assign(out, { completed: !!task.completed }) };
        const ans = await G.api('POST', '/api/groupware/tasks', body);
        const stored = Object.assign({}, task || {}, out, (ans && ans.task) || {}, { collection: col });
        if (task) tasks = tasks.map((x) => (x.href === task.href ? stored : x));
        else tasks.push(stored);
        popOne();
        filter();
        msg.show(t('gw.saved'), 'info');
      });
    }

    // The stored task as the new base; the user's edits kept by groups.
    async function reloadStored() {
      try {
        const stored = await G.storedVersion('tasks', task.collection, task.href);
        const mine = read();
        const sv = Object.assign({ summary: stored.summary || '', description: stored.description || '', priority: Number(stored.priority) || 0 }, dueValues(stored));
        if (mine.summary === base.summary) f.summary.value = sv.summary;
        if (mine.description === base.description) f.description.value = sv.description;
        if (sameDue(mine, base)) {
          f.dueDate.value = sv.dueDate;
          f.dueTime.value = sv.dueTime;
          f.allDay.checked = sv.allDay;
          f.tzid.value = sv.tzid;
        }
        if (mine.priority === base.priority) f.priority.value = String(sv.priority);
        Object.assign(base, sv);
        Object.assign(task, stored, { collection: task.collection });
        syncAllDay();
        count();
        actions.reload.hidden = true;
        fmsg.show(t('gw.reloaded'), 'info');
      } catch (e) {
        fmsg.error(e);
      }
    }

    async function remove() {
      if (!(await G.confirmDelete(null, task.summary || t('gw.untitled')))) return;
      await G.write(state, async () => {
        await G.api('POST', '/api/groupware/tasks', { action: 'delete', href: task.href, etag: task.etag });
        tasks = tasks.filter((x) => x.href !== task.href);
        popOne();
        filter();
        msg.show(t('gw.deleted'), 'info');
      });
    }
  }

  function popOne() {
    if (!detail) return;
    const href = detail.task && detail.task.href;
    detail = null;
    G.hideDetail(listPane, detailPane);
    const i = href ? shown.findIndex((x) => x.href === href) : -1;
    if (i >= 0) vlist.focusIndex(i);
  }

  let loader;
  function ensure() {
    build();
    return loader.ensure();
  }
  const refresh = () => loader.refresh();

  const strings = {
    en: {
      'tasks.title': 'Tasks',
      'tasks.filter': 'Show',
      'tasks.filter.open': 'Open',
      'tasks.filter.done': 'Completed',
      'tasks.filter.all': 'All',
      'tasks.calendar': 'Calendar',
      'tasks.allCalendars': 'All calendars',
      'tasks.complete': 'Mark as done',
      'tasks.reopen': 'Reopen',
      'tasks.overdue': 'Overdue',
      'tasks.new': 'New task',
      'tasks.task': 'Task',
      'tasks.summary': 'Title',
      'tasks.collection': 'Calendar',
      'tasks.due': 'Due',
      'tasks.dueTime': 'At',
      'tasks.allDay': 'Whole day',
      'tasks.priority': 'Priority',
      'tasks.priority.none': 'None',
      'tasks.priority.high': 'High',
      'tasks.priority.medium': 'Medium',
      'tasks.priority.low': 'Low',
      'tasks.description': 'Notes',
      'tasks.repeating': 'This task repeats: it is shown here but changed only in a calendar program.',
    },
    it: {
      'tasks.title': 'Attività',
      'tasks.filter': 'Mostra',
      'tasks.filter.open': 'Da fare',
      'tasks.filter.done': 'Completate',
      'tasks.filter.all': 'Tutte',
      'tasks.calendar': 'Calendario',
      'tasks.allCalendars': 'Tutti i calendari',
      'tasks.complete': 'Segna come fatta',
      'tasks.reopen': 'Riapri',
      'tasks.overdue': 'Scaduta',
      'tasks.new': 'Nuova attività',
      'tasks.task': 'Attività',
      'tasks.summary': 'Titolo',
      'tasks.collection': 'Calendario',
      'tasks.due': 'Scadenza',
      'tasks.dueTime': 'Alle',
      'tasks.allDay': 'Tutto il giorno',
      'tasks.priority': 'Priorità',
      'tasks.priority.none': 'Nessuna',
      'tasks.priority.high': 'Alta',
      'tasks.priority.medium': 'Media',
      'tasks.priority.low': 'Bassa',
      'tasks.description': 'Note',
      'tasks.repeating': 'Questa attività si ripete: è mostrata qui ma si modifica solo in un programma di calendario.',
    },
  };

  window.QueltTasksUI = {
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
    retranslate() {
      if (!root) return;
      G.retranslate(root);
      if (vlist) vlist.set(shown, true);
    },
  };
})();
