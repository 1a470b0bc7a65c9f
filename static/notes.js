// Notes: the list, the editor with checklists, colours and categories, the
// board, and putting notes on the desktop as sticky notes.
(function () {
  'use strict';
  const ROW = 60;

  let G;
  let M;
  let root;
  let listPane;
  let detailPane;
  let cols = [];
  let col = null;
  let notes = [];
  let shown = [];
  let loaded = false;
  let vlist;
  let msg;
  let select;
  let search;
  let tabs = {};
  let boardBox;
  let boardHint;
  let board = {};
  let boardMode = false;
  let sticky = null; // {notes: Set, limit, ordinary} when the desktop host answers
  let detail = null;

  const t = (k, v) => G.t(k, v);

  function prepare(n) {
    n.title = typeof n.title === 'string' ? n.title : '';
    n.text = typeof n.text === 'string' ? n.text : '';
    n.categories = Array.isArray(n.categories) ? n.categories.filter((c) => typeof c === 'string') : [];
    n._find = G.fold([n.title, n.text, n.categories.join(' ')].join(' '));
    n._key = String(n.updated || '') + '\u0000' + String(n.href || '');
    return n;
  }

  function build() {
    root = document.getElementById('notes-root');
    if (!root || listPane) return;
    M = window.QueltNotesModel;
    msg = G.messageLine();
    select = G.collectionSelect('notes.collection', () => {
      col = cols.find((c) => c.href === select.select.value) || col;
      G.remember('notesCollection', col.href);
      loadNotes();
    });
    search = G.el('input', { type: 'search', class: 'gw-search', 'data-placeholder': 'notes.search', placeholder: t('notes.search'), 'aria-label': t('notes.search'), 'data-label': 'notes.search', autocomplete: 'off' });
    search.addEventListener('input', filter);
    search.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' && shown.length && !boardMode) {
        e.preventDefault();
        vlist.focusIndex(0);
      }
    });
    const seg = G.el('div', { class: 'gw-seg', role: 'group', 'aria-label': t('notes.show'), 'data-label': 'notes.show' });
    for (const k of ['list', 'board']) {
      tabs[k] = G.el('button', { type: 'button', class: 'gw-seg-btn', 'data-key': 'notes.' + k, text: t('notes.' + k), 'aria-pressed': String(k === 'list'), onclick: () => setBoard(k === 'board') });
      seg.append(tabs[k]);
    }
    vlist = G.virtualList({ rowHeight: ROW, label: t('notes.title'), draw: drawRow });
    boardBox = G.el('div', { class: 'gw-board', hidden: true, role: 'list', 'aria-label': t('notes.board'), 'data-label': 'notes.board', 'aria-describedby': 'notes-board-hint' });
    boardBox.addEventListener('scroll', () => {
      if (!boardFrame) boardFrame = requestAnimationFrame(paintBoard);
    }, { passive: true });
    boardHint = G.el('p', { class: 'note', id: 'notes-board-hint', hidden: true, 'data-key': 'notes.boardHint', text: t('notes.boardHint') });
    listPane = G.el(
      'div',
      { class: 'gw-pane gw-list-pane' },
      G.paneHead('notes.title', { actions: [G.iconButton('i-refresh', 'gw.refresh', () => refresh()), G.el('button', { type: 'button', class: 'btn primary gw-new', 'data-key': 'gw.new', text: t('gw.new'), onclick: () => openEditor(null) })] }),
      G.el('div', { class: 'gw-toolbar' }, select.element, seg),
      search,
      msg.element,
      vlist.element,
      boardHint,
      boardBox,
    );
    detailPane = G.el('div', { class: 'gw-pane gw-detail-pane', hidden: true });
    root.append(listPane, detailPane);
    loader = G.sectionLoader(listPane, msg, async (fresh) => {
      await loadCollections(fresh);
      await Promise.all([loadNotes(), loadSticky(), loadBoard()]);
      filter();
    }, () => loaded);
  }

  function swatch(color) {
    return G.el('span', { class: 'gw-swatch', 'aria-hidden': 'true', style: color && M.COLORS.includes(color) ? 'background:' + color : null });
  }

  function drawRow(n) {
    const first = n.text.split('\n').find((l) => l.trim()) || '';
    const sub = [n.categories.join(', '), first.replace(/^\s*- \[[ xX]\] /, '')].filter(Boolean).join(' · ');
    return G.el(
      'div',
      { class: 'gw-vrow' },
      G.el(
        'button',
        { type: 'button', class: 'gw-row gw-note', 'data-focus': '', 'data-href': n.href, onclick: () => openEditor(n) },
        swatch(n.color),
        G.el('span', { class: 'gw-row-text' }, G.el('span', { class: 'gw-row-title', text: n.title || first || t('gw.untitled') }), G.el('span', { class: 'gw-row-sub', text: sub })),
        sticky && sticky.notes.has(n.href) ? G.el('span', { class: 'gw-badge', title: t('notes.onDesktop'), 'aria-label': t('notes.onDesktop'), text: '▣' }) : null,
      ),
    );
  }

  function filter() {
    const words = G.fold(search.value.trim()).split(/\s+/).filter(Boolean);
    shown = words.length ? notes.filter((n) => words.every((w) => n._find.includes(w))) : notes;
    vlist.set(shown);
    if (boardMode) drawBoard();
    if (!shown.length && loaded && !msg.element.textContent) msg.show(t(notes.length ? 'gw.noMatch' : 'gw.empty'), 'info');
    else if (shown.length && msg.element.dataset.kind === 'info') msg.clear();
  }

  async function loadCollections(refresh) {
    const c = await G.collections(refresh);
    cols = c.notes;
    col = G.pickCollection(cols, G.recall('notesCollection')) || null;
    const remembered = G.recall('notesCollection');
    if (!cols.some((x) => x.href === remembered)) col = M.defaultCollection(cols) || col;
    select.fill(cols, col && col.href);
  }

  async function loadNotes() {
    msg.clear();
    if (!col) {
      notes = [];
      filter();
      return;
    }
    const want = col.href;
    const release = G.busy(listPane);
    try {
      const got = await G.list('notes', want);
      if (!col || col.href !== want) return;
      const prepared = await G.mapInSlices(got, prepare, 800);
      if (!col || col.href !== want) return;
      // Newest first: sorted by the last change ascending, then reversed.
      notes = prepared.sort((a, b) => (a._key < b._key ? -1 : a._key > b._key ? 1 : 0)).reverse();
      loaded = true;
      takeStoredChange();
    } catch (e) {
      msg.error(e);
    } finally {
      release();
    }
    filter();
  }

  async function loadSticky() {
    try {
      const s = await G.api('GET', '/api/sticky/list');
      sticky = { notes: new Set((s && Array.isArray(s.notes) ? s.notes : []).map((x) => x && x.note)), limit: Number(s && s.limit) || 0, ordinary: !!(s && s.ordinary) };
    } catch (e) {
      sticky = null; // 409: this client has no desktop notes
    }
  }


  // ---- board ----------------------------------------------------------------------------
  async function loadBoard() {
    try {
      const b = await G.api('GET', '/api/groupware/notes-board');
      board = b && b.board && typeof b.board === 'object' ? b.board : {};
    } catch (e) {
      board = {};
    }
  }

  function setBoard(on) {
    boardMode = on;
    tabs.list.setAttribute('aria-pressed', String(!on));
    tabs.board.setAttribute('aria-pressed', String(on));
    vlist.element.hidden = on;
    boardBox.hidden = !on;
    boardHint.hidden = !on;
    if (on) loadBoard().then(drawBoard);
  }

  // The board draws only the cards in view (a large account has thousands).
  let boardPlaces = {};
  let boardInner = null;
  let boardFrame = 0;
  function drawBoard() {
    boardPlaces = M.placeAll(shown, board);
    let w = 0;
    let h = 0;
    for (const p of Object.values(boardPlaces)) {
      w = Math.max(w, p.x + p.w);
      h = Math.max(h, p.y + p.h);
    }
    boardInner = G.el('div', { class: 'gw-board-inner', style: `width:${w + 16}px;height:${h + 16}px` });
    boardBox.replaceChildren(boardInner);
    paintBoard();
  }
  function paintBoard() {
    boardFrame = 0;
    if (!boardInner) return;
    const margin = 400;
    const view = { x: boardBox.scrollLeft - margin, y: boardBox.scrollTop - margin, w: (boardBox.clientWidth || 480) + 2 * margin, h: (boardBox.clientHeight || 600) + 2 * margin };
    const keep = new Set();
    for (const n of shown) {
      const p = boardPlaces[n.uid];
      if (!p || p.x > view.x + view.w || p.x + p.w < view.x || p.y > view.y + view.h || p.y + p.h < view.y) continue;
      keep.add(n.uid);
      if (!boardInner.querySelector(`[data-uid="${CSS.escape(n.uid)}"]`)) boardInner.append(drawCard(n, p));
    }
    for (const wrap of [...boardInner.children]) if (!keep.has(wrap.dataset.uid) && !wrap.contains(document.activeElement)) wrap.remove();
  }
  function drawCard(n, p) {
    const card = G.el(
      'button',
      { type: 'button', class: 'gw-card', 'data-href': n.href, style: n.color && M.COLORS.includes(n.color) ? 'background:' + n.color : null, 'data-color': n.color ? 'set' : 'none', onclick: () => {
          if (!wrap.dataset.moved) openEditor(n);
          delete wrap.dataset.moved;
        } },
      G.el('strong', { text: n.title || t('gw.untitled') }),
      G.el('span', { text: n.text.slice(0, 300) }),
    );
    const wrap = G.el('div', { class: 'gw-card-wrap', role: 'listitem', 'data-uid': n.uid, style: `left:${p.x}px;top:${p.y}px;width:${p.w}px;height:${p.h}px` }, card);
    dragCard(wrap, n, p);
    keyMove(wrap, n, p);
    return wrap;
  }

  async function savePlace(n, place) {
    try {
      const b = await G.api('POST', '/api/groupware/notes-board', { uid: n.uid, place });
      board = (b && b.board) || board;
    } catch (x) {
      msg.error(x);
    }
  }

  // Alt and the arrows move a card by one gap, for those who do not drag.
  function keyMove(card, n, p) {
    let timer = 0;
    card.addEventListener('keydown', (e) => {
      const d = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[e.key];
      if (!d || !e.altKey) return;
      e.preventDefault();
      p.x = Math.max(0, Math.min(M.BOARD.max - p.w, p.x + d[0] * M.BOARD.gap));
      p.y = Math.max(0, Math.min(M.BOARD.max - p.h, p.y + d[1] * M.BOARD.gap));
      card.style.left = p.x + 'px';
      card.style.top = p.y + 'px';
      clearTimeout(timer);
      timer = setTimeout(() => savePlace(n, { x: p.x, y: p.y, w: p.w, h: p.h }), 400);
    });
  }

  function dragCard(card, n, p) {
    card.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const sx = e.clientX;
      const sy = e.clientY;
      let moved = false;
      const onMove = (m) => {
        const dx = m.clientX - sx;
        const dy = m.clientY - sy;
        if (!moved && Math.abs(dx) + Math.abs(dy) < 6) return;
        moved = true;
        card.style.left = Math.max(0, p.x + dx) + 'px';
        card.style.top = Math.max(0, p.y + dy) + 'px';
      };
      const onUp = async () => {
        window.removeEventListener('pointermove', onMove);
        window.removeEventListener('pointerup', onUp);
        if (!moved) return;
        card.dataset.moved = '1';
        const place = { x: Math.min(M.BOARD.max - p.w, parseInt(card.style.left, 10)), y: Math.min(M.BOARD.max - p.h, parseInt(card.style.top, 10)), w: p.w, h: p.h };
        await savePlace(n, place);
        drawBoard();
      };
      window.addEventListener('pointermove', onMove);
      window.addEventListener('pointerup', onUp);
    });
  }

  // ---- editor -----------------------------------------------------------------------------
  function writableNote(n) {
    if (!n) return !!(targetCollection() && targetCollection().writable);
    const c = cols.find((x) => x.href === (n.collection || (col && col.href)));
    return n.writable !== false && !!(c ? c.writable : col && col.writable);
  }
  function targetCollection() {
    return col && col.writable ? col : M.defaultCollection(cols);
  }

  function openEditor(note) {
    const n = note || { title: '', text: '', color: '', categories: [] };
    const writable = writableNote(note);
    const f = {
      title: G.el('input', { type: 'text', class: 'gw-input', value: n.title }),
      text: G.el('textarea', { class: 'gw-input gw-text', rows: '8' }),
      categories: G.el('input', { type: 'text', class: 'gw-input', value: n.categories.join(', '), 'aria-describedby': 'notes-cat-hint' }),
    };
    f.text.value = n.text;
    const counters = { title: G.el('span', { class: 'gw-counter', 'aria-live': 'polite' }), text: G.el('span', { class: 'gw-counter', 'aria-live': 'polite' }) };
    const colors = G.el('div', { class: 'gw-colors', role: 'radiogroup', 'aria-label': t('notes.color'), 'data-label': 'notes.color' });
    let color = M.COLORS.includes(n.color) ? n.color : '';
    const colorBtns = [''].concat(M.COLORS).map((c) =>
      G.el('button', { type: 'button', role: 'radio', class: 'gw-color', 'data-color': c || 'none', style: c ? 'background:' + c : null, 'aria-label': t('notes.color.' + (c || 'none')), 'data-label': 'notes.color.' + (c || 'none'), title: t('notes.color.' + (c || 'none')), onclick: () => setColor(c) }),
    );
    colors.append(...colorBtns);
    colors.addEventListener('keydown', (e) => {
      const i = colorBtns.indexOf(document.activeElement);
      if (i < 0) return;
      const d = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? 1 : e.key === 'ArrowLeft' || e.key === 'ArrowUp' ? -1 : 0;
      if (!d) return;
      e.preventDefault();
      const next = colorBtns[(i + d + colorBtns.length) % colorBtns.length];
      next.focus();
      next.click();
    });
    function setColor(c) {
      color = c;
      for (const b of colorBtns) {
        const on = (b.dataset.color === 'none' ? '' : b.dataset.color) === c;
        b.setAttribute('aria-checked', String(on));
        b.tabIndex = on ? 0 : -1;
      }
    }
    setColor(color);
    const checklist = G.el('div', { class: 'gw-checklist' });
    const fmsg = G.messageLine();
    const actions = G.formActions({ onReload: () => reloadStored(), onDelete: note ? () => remove() : null });
    const state = { msg: fmsg, actions };
    const desk = sticky && note ? G.el('input', { type: 'checkbox', role: 'switch', checked: sticky.notes.has(note.href) }) : null;
    const deskRow = desk ? G.el('label', { class: 'row switch-row gw-desk' }, G.el('span', { class: 'row-text' }, G.el('span', { 'data-key': 'notes.onDesktop', text: t('notes.onDesktop') }), G.el('small', { 'data-key': 'notes.onDesktopHint', text: t('notes.onDesktopHint') })), desk) : null;
    const form = G.el(
      'form',
      { class: 'gw-form gw-note-form', novalidate: true, 'data-color': color || 'none' },
      G.el('div', { class: 'gw-with-counter' }, G.field('notes.titleField', f.title), counters.title),
      G.el('div', { class: 'gw-with-counter' }, G.field('notes.text', f.text), counters.text),
      checklist,
      G.el('div', { class: 'field gw-field' }, G.el('span', { 'data-key': 'notes.color', text: t('notes.color') }), colors),
      G.field('notes.categories', f.categories),
      G.el('p', { class: 'note', id: 'notes-cat-hint', 'data-key': 'notes.categoriesHint', text: t('notes.categoriesHint') }),
      deskRow,
      fmsg.element,
      actions.row,
    );
    const read = () => ({ title: f.title.value, text: f.text.value, color, categories: M.parseCategories(f.categories.value) });
    const base = note ? { title: n.title, text: n.text, color: M.COLORS.includes(n.color) ? n.color : '', categories: n.categories.slice() } : read();
    detail = { note, form, read, base, f, setColor, state, inFlight: null, pendingTick: false, render: drawChecklist };

    function count() {
      counters.title.textContent = M.counter(f.title.value.length, M.LIMITS.title);
      counters.text.textContent = M.counter(f.text.value.length, M.LIMITS.text);
    }
    function drawChecklist() {
      const ls = M.lines(f.text.value);
      const items = [];
      ls.forEach((l, i) => {
        if (!l.check) return;
        const box = G.el('input', { type: 'checkbox', checked: l.checked, disabled: !writable || null, onchange: () => tickLine(i, box.checked) });
        items.push(G.el('label', { class: 'gw-checkline', style: `padding-left:${l.level * 18}px` }, box, G.el('span', {}, G.linkify(l.label))));
      });
      const links = M.findLinks(f.text.value);
      checklist.replaceChildren(...items);
      if (links.length) checklist.append(G.el('p', { class: 'gw-links' }, links.map((l) => [G.linkify(l.text), ' '])));
      checklist.hidden = !items.length && !links.length;
    }
    f.title.addEventListener('input', count);
    f.text.addEventListener('input', () => {
      count();
      drawChecklist();
    });
    count();
    drawChecklist();
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      submit();
    });
    if (desk) {
      let touched = false;
      desk.addEventListener('change', () => {
        touched = true;
        toggleDesktop(desk);
      });
      // A sticky note may have been taken off, or put on, from its own window.
      G.api('GET', '/api/sticky/list').then(
        (s) => {
          if (!sticky || touched || !detail || detail.note !== note) return;
          sticky.notes = new Set((s && Array.isArray(s.notes) ? s.notes : []).map((x) => x && x.note));
          desk.checked = sticky.notes.has(note.href);
        },
        () => {},
      );
    }
    if (!writable) G.lockForm(form, fmsg, !note, '[role="switch"]');
    G.showDetail(listPane, detailPane, G.paneHead(note ? 'notes.note' : 'notes.new', { onBack: popOne }), form);
    if (writable) f.title.focus();
    else detailPane.querySelector('.icon-btn').focus();
    if (sticky && sticky.ordinary && desk && !localStorage.getItem('quelt.stickyOrdinary')) {
      fmsg.show(t('notes.ordinaryHint'), 'info');
      try {
        localStorage.setItem('quelt.stickyOrdinary', '1');
      } catch (e) {
        /* shown again next time */
      }
    }

    // Ticking changes one character and is saved at once, behind the tick;
    // one save runs per note, a tick during it is sent after it.
    function tickLine(i, checked) {
      const next = M.tick(f.text.value, i, checked);
      if (next === null) return;
      const storedLine = M.lines(base.text)[i];
      f.text.value = next;
      count();
      if (!note || !storedLine || !storedLine.check || storedLine.label !== M.lines(next)[i].label) return;
      base.text = M.tick(base.text, i, checked);
      flushTicks();
    }
    async function flushTicks() {
      if (detail.inFlight) {
        detail.pendingTick = true;
        return;
      }
      detail.pendingTick = false;
      const payload = { title: note.title, text: base.text, color: note.color || '', categories: note.categories };
      detail.inFlight = G.api('POST', '/api/groupware/notes', { action: 'update', collection: note.collection || col.href, href: note.href, etag: note.etag, note: payload });
      try {
        const ans = await detail.inFlight;
        const stored = ans && ans.note ? prepare(ans.note) : null;
        if (stored) Object.assign(note, stored);
        else note.text = base.text;
      } catch (e) {
        fmsg.error(e);
        if (G.isConflict(e)) actions.reload.hidden = false;
      } finally {
        if (detail && detail.note === note) {
          detail.inFlight = null;
          if (detail.pendingTick) flushTicks();
        }
      }
    }

    async function submit() {
      if (state.busy) return;
      if (detail.inFlight) await detail.inFlight.catch(() => {});
      const mine = read();
      const word = M.validate(mine, note || {});
      if (word) return fmsg.show(t('gw.err.' + word));
      await G.write(state, async () => {
        const target = note ? note.collection || col.href : targetCollection() && targetCollection().href;
        if (!target) throw new Error('readOnly');
        const body = note ? { action: 'update', collection: target, href: note.href, etag: note.etag, note: mine } : { action: 'create', collection: target, note: mine };
        const ans = await G.api('POST', '/api/groupware/notes', body);
        const stored = prepare(Object.assign({}, note || {}, mine, (ans && ans.note) || {}));
        if (note) notes = notes.map((x) => (x.href === note.href ? stored : x));
        else if (!col || stored.collection === col.href || target === col.href) notes.unshift(stored);
        popOne();
        filter();
        msg.show(t('gw.saved'), 'info');
      });
    }

    async function reloadStored() {
      try {
        const stored = prepare(await G.storedVersion('notes', note.collection || col.href, note.href));
        const merged = M.merge(base, read(), stored).note;
        Object.assign(note, stored);
        Object.assign(base, { title: stored.title, text: stored.text, color: M.COLORS.includes(stored.color) ? stored.color : '', categories: stored.categories.slice() });
        fill(merged);
        actions.reload.hidden = true;
        fmsg.show(t('gw.reloaded'), 'info');
      } catch (e) {
        fmsg.error(e);
      }
    }

    function fill(v) {
      f.title.value = v.title || '';
      f.text.value = v.text || '';
      f.categories.value = (v.categories || []).join(', ');
      setColor(M.COLORS.includes(v.color) ? v.color : '');
      count();
      drawChecklist();
    }
    detail.fill = fill;
    clearInterval(watchTimer);
    if (note) watchTimer = setInterval(checkStored, WATCH_MS);

    async function remove() {
      if (!(await G.confirmDelete(null, note.title || t('gw.untitled')))) return;
      await G.write(state, async () => {
        await G.api('POST', '/api/groupware/notes', { action: 'delete', href: note.href, etag: note.etag });
        notes = notes.filter((x) => x.href !== note.href);
        popOne();
        filter();
        msg.show(t('gw.deleted'), 'info');
      });
    }

    async function toggleDesktop(box) {
      box.disabled = true;
      try {
        if (box.checked) {
          await G.api('POST', '/api/sticky/open', { note: note.href, collection: note.collection || col.href });
          sticky.notes.add(note.href);
        } else {
          const ans = await G.api('POST', '/api/sticky/close', { note: note.href });
          sticky.notes.delete(note.href);
          if (ans && ans.closed === false) fmsg.show(t('notes.stickyKept'), 'info');
        }
      } catch (e) {
        box.checked = !box.checked;
        if (e.message === 'stickyLimit') {
          await loadSticky();
          fmsg.show(t(sticky && sticky.limit && sticky.notes.size >= sticky.limit ? 'gw.err.stickyLimit' : 'gw.err.stickyFull'));
        } else fmsg.error(e);
      } finally {
        box.disabled = false;
      }
    }
  }

  // A stored change under an open editor is taken silently in the fields the
  // user is not editing.
  function takeStoredChange() {
    if (!detail || !detail.note) return;
    const stored = notes.find((x) => x.href === detail.note.href);
    if (stored && stored.etag !== detail.note.etag && !detail.inFlight && !detail.state.busy) applyStored(detail, stored);
  }
  function applyStored(d, stored) {
    const merged = M.merge(d.base, d.read(), stored).note;
    Object.assign(d.note, stored);
    Object.assign(d.base, { title: stored.title, text: stored.text, color: M.COLORS.includes(stored.color) ? stored.color : '', categories: stored.categories.slice() });
    d.fill(merged);
  }

  // While a stored note is open, its stored version is looked at now and
  // then (a sticky note on the desktop may be editing it too).
  const WATCH_MS = 20000;
  let watchTimer = 0;
  async function checkStored() {
    const d = detail;
    if (!d || !d.note || d.inFlight || d.state.busy || document.hidden || document.body.dataset.view !== 'notes') return;
    let stored;
    try {
      stored = prepare(await G.storedVersion('notes', d.note.collection || col.href, d.note.href));
    } catch (e) {
      return; // looked at again later; a save reports what is wrong
    }
    if (detail === d && !d.inFlight && !d.state.busy && stored.etag !== d.note.etag) applyStored(d, stored);
  }

  function popOne() {
    if (!detail) return;
    const href = detail.note && detail.note.href;
    detail = null;
    clearInterval(watchTimer);
    G.hideDetail(listPane, detailPane);
    if (boardMode) drawBoard();
    const i = href ? shown.findIndex((n) => n.href === href) : -1;
    if (i >= 0 && !boardMode) vlist.focusIndex(i);
  }

  let loader;
  function ensure() {
    build();
    return loader.ensure();
  }
  const refresh = () => loader.refresh();

  async function openNote(id) {
    await ensure();
    let hit = notes.find((n) => n.href === id || n.uid === id);
    for (const c of cols) {
      if (hit) break;
      if (c === col) continue;
      const got = await G.list('notes', c.href).catch(() => []);
      if (got.some((n) => n.href === id || n.uid === id)) {
        col = c;
        select.select.value = c.href;
        await loadNotes();
        hit = notes.find((n) => n.href === id || n.uid === id);
      }
    }
    if (!hit) {
      msg.show(t('gw.err.notFound'), 'error');
      return false;
    }
    if (detail) popOne();
    openEditor(hit);
    return true;
  }

  const colorNames = {
    en: { none: 'No colour', khaki: 'Yellow', lightgreen: 'Green', lightblue: 'Blue', pink: 'Pink', plum: 'Purple', peachpuff: 'Peach', lightgray: 'Grey' },
    it: { none: 'Nessun colore', khaki: 'Giallo', lightgreen: 'Verde', lightblue: 'Azzurro', pink: 'Rosa', plum: 'Viola', peachpuff: 'Pesca', lightgray: 'Grigio' },
  };
  const strings = {
    en: {
      'notes.title': 'Notes',
      'notes.collection': 'Notebook',
      'notes.search': 'Search notes',
      'notes.show': 'Show as',
      'notes.list': 'List',
      'notes.board': 'Board',
      'notes.boardHint': 'Drag a note, or press Alt and an arrow key, to move it.',
      'notes.new': 'New note',
      'notes.note': 'Note',
      'notes.titleField': 'Title',
      'notes.text': 'Text',
      'notes.color': 'Colour',
      'notes.categories': 'Categories',
      'notes.categoriesHint': 'Separate categories with commas. Lines such as “- [ ] milk” become a checklist.',
      'notes.onDesktop': 'On the desktop',
      'notes.onDesktopHint': 'Show this note as a sticky note on the desktop.',
      'notes.stickyKept': 'The sticky note kept an edit it could not save; it is still on the desktop.',
      'notes.ordinaryHint': 'On this desktop sticky notes are ordinary windows: they show in the task bar and may be covered by other windows.',
    },
    it: {
      'notes.title': 'Note',
      'notes.collection': 'Taccuino',
      'notes.search': 'Cerca note',
      'notes.show': 'Mostra come',
      'notes.list': 'Elenco',
      'notes.board': 'Bacheca',
      'notes.boardHint': 'Trascina una nota, o premi Alt e una freccia, per spostarla.',
      'notes.new': 'Nuova nota',
      'notes.note': 'Nota',
      'notes.titleField': 'Titolo',
      'notes.text': 'Testo',
      'notes.color': 'Colore',
      'notes.categories': 'Categorie',
      'notes.categoriesHint': 'Separa le categorie con virgole. Righe come «- [ ] latte» diventano una lista di controllo.',
      'notes.onDesktop': 'Sul desktop',
      'notes.onDesktopHint': 'Mostra questa nota come nota adesiva sul desktop.',
      'notes.stickyKept': 'La nota adesiva ha una modifica che non ha potuto salvare; resta sul desktop.',
      'notes.ordinaryHint': 'Su questo desktop le note adesive sono finestre normali: compaiono nella barra delle applicazioni e altre finestre possono coprirle.',
    },
  };
  for (const l of ['en', 'it']) for (const [k, v] of Object.entries(colorNames[l])) strings[l]['notes.color.' + k] = v;

  window.QueltNotesUI = {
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
    openNote,
    // For tests: look at the open note's stored version now.
    checkStored,
    retranslate() {
      if (!root) return;
      G.retranslate(root);
      if (vlist) vlist.set(shown, true);
    },
  };
})();
