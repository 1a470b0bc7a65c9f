// Chat: a client of the chat service the appliance relays. The sync long
// poll runs whenever the account has chat, also while the window is hidden,
// and announces new messages from others as desktop notifications. The page
// never holds the chat token: every call goes through the local relay.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(root);
  else root.QueltChatUI = factory(root);
})(typeof self !== 'undefined' ? self : this, function (root) {
  'use strict';

  // ---- pure rules ---------------------------------------------------------------
  const SYNC_TIMEOUT = 30000;
  const RETRY_MS = 5000;
  const CONFIG_RETRY_MS = 60000;
  const PAGE = 30;
  const PER_ROOM_NOTICES = 3;
  const SHOWN_KEY = 'quelt.gw.chatShown';
  const SYNC_FILTER = {
    room: { timeline: { limit: 30 }, state: { lazy_load_members: true } },
    presence: { not_types: ['*'] },
  };
  // Eight rows of eight, as in the appliance's own panel.
  const EMOJI = Array.from('😀😁😂🤣😊😍😘😎🤔😐🙄😴😢😭😡🤯👍👎👏🙏💪👌🤝👋🎉🎂🎁☕🍕🍺🌞🔥⭐💔💡📌📎📅✅❌❓👀🙈🚀🏠🚗🕐📞💬📧📁🔒🔑😅😉🥳🤗😬🤞🙌😇🤓😱🥰');

  const rand36 = (rnd) => (rnd || Math.random)().toString(36).slice(2, 10) || '0';
  const localId = (now, rnd) => 'local-' + now + '-' + rand36(rnd);
  const txnId = (now, rnd) => 'quelt-' + now + '-' + rand36(rnd);

  // How long to wait before the next sync: none after an answer, 5 seconds
  // after a failure.
  const syncDelay = (failed) => (failed ? RETRY_MS : 0);

  // The query of one sync: the first one returns at once.
  function syncQuery(since, first) {
    const q = new URLSearchParams({ filter: JSON.stringify(SYNC_FILTER), timeout: String(first ? 0 : SYNC_TIMEOUT) });
    if (since) q.set('since', since);
    return q.toString();
  }

  // An answer's quoted fallback ("> <@who> said" lines and a blank line) is
  // not shown.
  function stripFallback(body) {
    const lines = String(body == null ? '' : body).split('\n');
    if (!lines.length || !lines[0].startsWith('> ')) return lines.join('\n');
    let i = 0;
    while (i < lines.length && lines[i].startsWith('>')) i++;
    if (i < lines.length && lines[i] === '') i++;
    return lines.slice(i).join('\n');
  }

  // The content of a new message: an answer carries only the relation.
  function messageContent(text, replyTo) {
    const c = { msgtype: 'm.text', body: String(text) };
    if (replyTo) c['m.relates_to'] = { 'm.in_reply_to': { event_id: replyTo } };
    return c;
  }
  // A forwarded message: the same content, never the relation.
  function forwardContent(content) {
    const c = Object.assign({}, content || {});
    delete c['m.relates_to'];
    if (typeof c.body === 'string' && c.msgtype === 'm.text') c.body = stripFallback(c.body);
    return c;
  }

  // What to announce of one sync: per room at most 3 messages, then one line
  // with how many more arrived. `events` are [{room, event}] in order; the
  // result is [{room, event} | {room, more: n}] and the keys to remember.
  function notices(events, me, shown) {
    const byRoom = new Map();
    const out = [];
    const keys = [];
    for (const { room, event } of events) {
      if (!event || event.type !== 'm.room.message' || event.sender === me || !event.event_id) continue;
      if (event.unsigned && event.unsigned.redacted_because) continue;
      if (shown && Object.prototype.hasOwnProperty.call(shown, event.event_id)) continue;
      keys.push(event.event_id);
      const n = (byRoom.get(room) || 0) + 1;
      byRoom.set(room, n);
      if (n <= PER_ROOM_NOTICES) out.push({ room, event });
    }
    for (const [room, n] of byRoom) if (n > PER_ROOM_NOTICES) out.push({ room, more: n - PER_ROOM_NOTICES });
    return { out, keys };
  }

  // Read receipts of others over the user's own messages: for each own
  // message, the receipts at or after it, shown under the last own message
  // each reader reached. `timeline` is the ordered events; `receipts` maps
  // user -> {eventId, ts}. Returns a Map event id -> {count, ts}.
  function receiptMarks(timeline, receipts, me) {
    const pos = new Map(timeline.map((e, i) => [e.event_id, i]));
    const marks = new Map();
    for (const [user, r] of Object.entries(receipts || {})) {
      if (user === me || !pos.has(r.eventId)) continue;
      let i = pos.get(r.eventId);
      while (i >= 0 && timeline[i].sender !== me) i--;
      if (i < 0) continue;
      const id = timeline[i].event_id;
      const m = marks.get(id) || { count: 0, ts: 0 };
      m.count++;
      m.ts = Math.max(m.ts, Number(r.ts) || 0);
      marks.set(id, m);
    }
    return marks;
  }

  // "mxc://server/media" -> [server, media], or null.
  function mxcParts(url) {
    const m = /^mxc:\/\/([A-Za-z0-9.:\-_[\]]+)\/([A-Za-z0-9._-]+)$/.exec(String(url || ''));
    return m ? [m[1], m[2]] : null;
  }

  const rules = { SYNC_FILTER, EMOJI, localId, txnId, syncDelay, syncQuery, stripFallback, messageContent, forwardContent, notices, receiptMarks, mxcParts };
  if (typeof document === 'undefined') return rules;

  // ---- page state -----------------------------------------------------------------
  let G;
  let config = null;
  let base = '/api/chat';
  let since = '';
  let generation = 0;
  let running = false;
  let visible = true;
  let notifyOn = true;
  let notifyStopped = false; // unsupported: for the page's life
  let synced = false; // the first sync announces nothing
  let downSince = 0;
  let status = ''; // a failure word for the list's message line
  const rooms = new Map();
  const names = new Map(); // user id -> display name

  const t = (k, v) => G.t(k, v);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const mx = (path) => base + '/_matrix/client/v3' + path;
  const enc = encodeURIComponent;

  function room(id) {
    let r = rooms.get(id);
    if (!r) {
      r = { id, name: '', members: new Map(), timeline: [], prevBatch: '', encrypted: false, receipts: {}, unread: 0, direct: false, lastTs: 0 };
      rooms.set(id, r);
    }
    return r;
  }
  const nameOf = (uid) => names.get(uid) || (config && uid === config.userId ? config.displayName : '') || String(uid || '').replace(/^@/, '').split(':')[0];
  function roomName(r) {
    if (r.name) return r.name;
    const others = [...r.members.entries()].filter(([u, m]) => u !== config.userId && (m === 'join' || m === 'invite')).map(([u]) => nameOf(u));
    return others.join(', ') || t('chat.empty');
  }

  // ---- sync ---------------------------------------------------------------------
  function applyEvent(r, ev, fresh) {
    if (!ev || typeof ev !== 'object') return;
    if (ev.type === 'm.room.name' && ev.content) r.name = String(ev.content.name || '');
    else if (ev.type === 'm.room.encryption') r.encrypted = true;
    else if (ev.type === 'm.room.member' && ev.state_key) {
      r.members.set(ev.state_key, ev.content && ev.content.membership);
      if (ev.content && ev.content.displayname) names.set(ev.state_key, ev.content.displayname);
      if (ev.content && ev.content.is_direct) r.direct = true;
    } else if (ev.type === 'm.room.redaction' && ev.redacts) {
      const target = r.timeline.find((e) => e.event_id === ev.redacts);
      if (target) {
        target.content = {};
        target.unsigned = Object.assign({}, target.unsigned, { redacted_because: ev });
      }
      return;
    }
    if (ev.type !== 'm.room.message' || !fresh) return;
    const txn = ev.unsigned && ev.unsigned.transaction_id;
    const i = txn ? r.timeline.findIndex((e) => e.local && e.txn === txn) : -1;
    if (i >= 0) r.timeline[i] = ev;
    else if (!r.timeline.some((e) => e.event_id === ev.event_id)) r.timeline.push(ev);
    r.lastTs = Math.max(r.lastTs, Number(ev.origin_server_ts) || 0);
  }

  function applySync(data) {
    const arrived = [];
    const join = (data.rooms && data.rooms.join) || {};
    for (const [id, j] of Object.entries(join)) {
      const r = room(id);
      for (const ev of (j.state && j.state.events) || []) applyEvent(r, ev, false);
      const tl = j.timeline || {};
      if (tl.limited) r.timeline = r.timeline.filter((e) => e.local);
      if (tl.prev_batch && (tl.limited || !r.prevBatch)) r.prevBatch = tl.prev_batch;
      for (const ev of tl.events || []) {
        if (ev && ev.state_key !== undefined) applyEvent(r, ev, false);
        applyEvent(r, ev, true);
        if (ev && ev.type === 'm.room.message') arrived.push({ room: id, event: ev });
      }
      for (const ev of (j.ephemeral && j.ephemeral.events) || []) {
        if (ev.type !== 'm.receipt') continue;
        for (const [eventId, kinds] of Object.entries(ev.content || {})) {
          for (const [user, info] of Object.entries((kinds && kinds['m.read']) || {})) r.receipts[user] = { eventId, ts: info && info.ts };
        }
      }
      if (j.unread_notifications) r.unread = Number(j.unread_notifications.notification_count) || 0;
    }
    for (const id of Object.keys((data.rooms && data.rooms.leave) || {})) rooms.delete(id);
    const invites = Object.keys((data.rooms && data.rooms.invite) || {});
    for (const id of invites) G.api('POST', mx('/join/' + enc(id)), {}).catch(() => {});
    return arrived;
  }

  async function announce(arrived) {
    const now = Date.now();
    let shown = G.pruneShown(G.loadShown(SHOWN_KEY), now);
    const { out, keys } = notices(arrived, config.userId, shown);
    for (const k of keys) shown[k] = now;
    G.saveShown(SHOWN_KEY, shown);
    if (!notifyOn || notifyStopped) return;
    for (const n of out) {
      const r = rooms.get(n.room);
      if (!r || r.encrypted) continue;
      if (visible && current && current.id === n.room && isOpen) continue; // already in front of the user
      const title = r.direct || r.members.size <= 2 ? nameOf(n.event && n.event.sender) : roomName(r);
      const body = n.more ? t('chat.more', { n: n.more }) : (r.direct ? '' : nameOf(n.event.sender) + ': ') + preview(n.event);
      try {
        const res = await G.api('POST', '/api/notify', { title: title || roomName(r), body, target: { view: 'chat', id: n.room } });
        if (res && res.shown === false && res.reason === 'off') {
          notifyOn = false;
          return;
        }
      } catch (e) {
        if (e && e.status === 409) {
          notifyStopped = true;
          return;
        }
      }
    }
  }

  async function syncLoop(gen) {
    let first = true;
    while (running && gen === generation) {
      let failed = false;
      try {
        const data = await G.api('GET', mx('/sync?' + syncQuery(since, first)));
        if (gen !== generation) return;
        if (!data || typeof data !== 'object' || typeof data.next_batch !== 'string') throw new Error('badAnswer');
        const arrived = applySync(data);
        since = data.next_batch;
        if (synced) await announce(arrived);
        else announce([]).catch(() => {}); // remembers nothing, prunes
        synced = true;
        first = false;
        downSince = 0;
        setStatus('');
        redraw();
      } catch (e) {
        failed = true;
        if (!downSince) downSince = Date.now();
        setStatus(e && e.message === 'badAnswer' ? t('chat.err.badAnswer') : G.errorText(e));
      }
      await sleep(syncDelay(failed));
      if (failed && downSince && Date.now() - downSince >= CONFIG_RETRY_MS) {
        downSince = Date.now();
        const c = await loadConfig().catch(() => null);
        if (gen !== generation) return;
        if (c && c.configured === false) return;
      }
    }
  }

  async function loadConfig() {
    const c = await G.api('GET', '/api/chat/config');
    if (!c || typeof c !== 'object') throw new Error('badAnswer');
    if (c.configured === false || !c.userId) {
      document.body.dataset.chat = '0';
      return { configured: false };
    }
    config = c;
    base = typeof c.basePath === 'string' && c.basePath.startsWith('/api/') ? c.basePath : '/api/chat';
    for (const d of c.directory || []) if (d && d.userId) names.set(d.userId, d.displayName || d.userId);
    document.body.dataset.chat = '1';
    return c;
  }

  async function start() {
    G = root.QueltGroupware;
    if (running || !G) return;
    running = true;
    const gen = ++generation;
    try {
      const c = await loadConfig();
      if (gen !== generation || c.configured === false) {
        if (gen === generation) running = false;
        return;
      }
    } catch (e) {
      if (gen === generation) running = false;
      return;
    }
    syncLoop(gen);
  }
  function stop() {
    running = false;
    generation++;
  }

  // ---- drawing -----------------------------------------------------------------------
  let rootEl;
  let listPane;
  let detailPane;
  let msg;
  let search;
  let vlist;
  let current = null; // the open conversation's view
  let isOpen = false;

  // The sync's state shows in the list and in an open conversation; a
  // recovery clears only what the sync itself put there.
  function setStatus(text) {
    const was = status;
    status = text;
    if (msg) msg.show(text);
    const line = current && current.line;
    if (!line) return;
    if (text) line.show(text);
    else if (was && line.element.textContent === was) line.clear();
  }

  function preview(ev) {
    if (!ev || !ev.content) return '';
    if (ev.unsigned && ev.unsigned.redacted_because) return t('chat.deleted');
    const c = ev.content;
    if (c.msgtype === 'm.image' || c.msgtype === 'm.file') return '📎 ' + (c.body || '');
    return stripFallback(c.body || '').split('\n')[0];
  }

  function shownRooms() {
    const q = G.fold(search ? search.value.trim() : '');
    return [...rooms.values()]
      .filter((r) => !r.encrypted && r.members.get(config && config.userId) !== 'leave')
      .filter((r) => !q || G.fold(roomName(r)).includes(q))
      .sort((a, b) => b.lastTs - a.lastTs || a.id.localeCompare(b.id));
  }

  function drawRow(r) {
    const last = [...r.timeline].reverse().find((e) => e.type === 'm.room.message');
    const when = r.lastTs ? G.formatTime(new Date(r.lastTs)) : '';
    return G.el(
      'div',
      { class: 'gw-row-wrap' },
      G.el(
        'button',
        { type: 'button', class: 'gw-row chat-row', 'data-focus': '', 'data-room': r.id, onclick: () => openConversation(r.id) },
        G.el('span', { class: 'gw-row-text' }, G.el('span', { class: 'gw-row-title', text: roomName(r) }), G.el('span', { class: 'gw-row-sub', text: last ? preview(last) : '' })),
        G.el('span', { class: 'chat-when', text: when }),
        r.unread ? G.el('span', { class: 'chat-badge', 'aria-label': t('chat.unread', { n: r.unread }), text: String(r.unread) }) : null,
      ),
    );
  }

  function build() {
    rootEl = document.getElementById('chat-root');
    if (!rootEl || listPane) return;
    msg = G.messageLine();
    search = G.el('input', { type: 'search', class: 'gw-search', 'data-placeholder': 'chat.search', placeholder: t('chat.search'), 'aria-label': t('chat.search'), 'data-label': 'chat.search', autocomplete: 'off', oninput: () => redraw() });
    vlist = G.virtualList({ rowHeight: 60, label: t('chat.title'), draw: drawRow });
    listPane = G.el(
      'div',
      { class: 'gw-pane gw-list-pane' },
      G.paneHead('chat.title', { actions: [G.el('button', { type: 'button', class: 'btn primary gw-new', 'data-key': 'chat.new', text: t('chat.new'), onclick: () => openNew() })] }),
      G.el('div', { class: 'gw-toolbar' }, search),
      msg.element,
      vlist.element,
    );
    detailPane = G.el('div', { class: 'gw-pane gw-detail-pane', hidden: true });
    rootEl.append(listPane, detailPane);
    if (status) msg.show(status);
  }

  function redraw() {
    if (!listPane) return;
    if (config) vlist.set(shownRooms(), true);
    if (current && current.kind === 'room') {
      drawTimeline();
      const r = rooms.get(current.id);
      if (r && isOpen && visible) markRead(r);
    }
  }

  // ---- a conversation ------------------------------------------------------------------
  function openConversation(id) {
    build();
    const r = rooms.get(id);
    if (!r) return Promise.resolve(false);
    const log = G.el('div', { class: 'chat-log', role: 'log', 'aria-label': t('chat.messages'), tabindex: '0' });
    const more = G.el('button', { type: 'button', class: 'btn chat-more', 'data-key': 'chat.earlier', text: t('chat.earlier'), onclick: () => extendLog(-1) });
    const line = G.messageLine();
    const text = G.el('textarea', { class: 'chat-input', rows: '2', 'aria-label': t('chat.compose'), 'data-label': 'chat.compose', placeholder: t('chat.compose'), 'data-placeholder': 'chat.compose' });
    const replyBar = G.el('div', { class: 'chat-reply', hidden: true });
    const file = G.el('input', { type: 'file', class: 'sr-only', tabindex: '-1', 'aria-hidden': 'true', onchange: () => attach() });
    const progress = G.el('progress', { class: 'chat-progress', max: '100', value: '0', hidden: true, 'aria-label': t('chat.uploading') });
    const grid = G.el('div', { class: 'chat-emoji', role: 'group', 'aria-label': t('chat.emoji'), hidden: true }, EMOJI.map((e) => G.el('button', { type: 'button', class: 'chat-emoji-btn', 'aria-label': e, text: e, onclick: () => insert(e) })));
    const form = G.el(
      'form',
      { class: 'chat-compose', onsubmit: (e) => (e.preventDefault(), send()) },
      replyBar,
      progress,
      grid,
      G.el(
        'div',
        { class: 'chat-compose-row' },
        G.el('button', { type: 'button', class: 'icon-btn chat-emoji-toggle', title: t('chat.emoji'), 'aria-label': t('chat.emoji'), 'data-label': 'chat.emoji', text: '😊', onclick: () => (grid.hidden = !grid.hidden) }),
        G.el('button', { type: 'button', class: 'icon-btn chat-attach', title: t('chat.attach'), 'aria-label': t('chat.attach'), 'data-label': 'chat.attach', text: '📎', onclick: () => file.click() }),
        text,
        G.el('button', { type: 'submit', class: 'btn primary chat-send', 'data-key': 'chat.send', text: t('chat.send') }),
        file,
      ),
    );
    text.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        send();
      }
    });
    current = { kind: 'room', id, log, more, line, text, replyBar, replyTo: null, progress, file };
    watchLog(current);
    G.showDetail(listPane, detailPane, G.paneHead('', { title: roomName(r), onBack: () => popOne() }), line.element, log, form);
    log.before(more);
    drawTimeline(true);
    if (!r.timeline.length && r.prevBatch) earlier();
    markRead(r);
    text.focus();
    return Promise.resolve(true);

    function insert(e) {
      const s = text.selectionStart;
      text.setRangeText(e, s, text.selectionEnd, 'end');
      text.focus();
    }
  }

  // The log draws a window of the conversation around what is in view, so a
  // long history costs no more than a short one: it grows by a step as the
  // reader nears either edge and drops what is far out of view.
  const LOG_WINDOW = 60;
  const LOG_STEP = 40;
  const LOG_MAX = 160;
  const LOG_EDGE = 300;

  function drawTimeline(toEnd) {
    const v = current;
    const r = rooms.get(v.id);
    if (!r) return;
    const log = v.log;
    const atEnd = toEnd || v.first === undefined || log.scrollHeight - log.scrollTop - log.clientHeight < 40;
    const msgs = r.timeline.filter((e) => e.type === 'm.room.message');
    // The same messages as before, wherever earlier pages put them.
    let win = atEnd ? null : windowOf(v, msgs);
    if (!win) win = { first: Math.max(0, msgs.length - LOG_WINDOW), last: msgs.length };
    drawWindow(v, r, msgs, win.first, win.last, !atEnd);
    if (atEnd) log.scrollTop = log.scrollHeight;
  }

  // Where the drawn messages are in msgs now, or null when they are not
  // all there any more.
  function windowOf(v, msgs) {
    const first = msgs.findIndex((e) => e.event_id === v.firstId);
    if (first < 0) return null;
    const end = msgs.findIndex((e, i) => i >= first && e.event_id === v.lastId);
    return end < 0 ? null : { first, last: end + 1 };
  }

  // The message at the top of the view and its distance from the top.
  function topAnchor(log) {
    const top = log.getBoundingClientRect().top;
    for (const n of log.children) {
      const box = n.getBoundingClientRect();
      if (box.bottom > top) return { node: n, offset: box.top - top };
    }
    return null;
  }
  function keepAnchor(log, anchor) {
    if (!anchor) return;
    const n = anchor.node.isConnected ? anchor.node : [...log.children].find((x) => x.dataset.event === anchor.node.dataset.event);
    if (n) log.scrollTop += n.getBoundingClientRect().top - log.getBoundingClientRect().top - anchor.offset;
  }

  function noteWindow(v, r, msgs, first, last) {
    v.first = first;
    v.last = last;
    v.firstId = last > first ? msgs[first].event_id : '';
    v.lastId = last > first ? msgs[last - 1].event_id : '';
    v.more.hidden = !(first > 0 || r.prevBatch);
  }

  // Draws msgs[first, last) anew; with `anchored`, the message at the top of
  // the view stays where it was on the screen.
  function drawWindow(v, r, msgs, first, last, anchored) {
    const log = v.log;
    const anchor = anchored ? topAnchor(log) : null;
    const marks = receiptMarks(msgs, r.receipts, config.userId);
    log.replaceChildren(...msgs.slice(first, last).map((e) => drawMessage(r, e, marks.get(e.event_id))));
    noteWindow(v, r, msgs, first, last);
    keepAnchor(log, anchor);
  }

  // Grows the window towards the start (-1) or the end (+1), drawing only
  // the messages added and dropping those beyond the window's size; true
  // when it did. At the start of what is loaded, earlier messages are asked
  // for.
  function extendLog(dir) {
    const v = current;
    const r = v && rooms.get(v.id);
    if (!r || v.first === undefined) return false;
    const msgs = r.timeline.filter((e) => e.type === 'm.room.message');
    const now = windowOf(v, msgs);
    if (!now || now.last - now.first !== v.log.children.length) {
      drawTimeline(false);
      return true;
    }
    let { first, last } = now;
    if (dir < 0) {
      if (first === 0) {
        if (r.prevBatch) earlier();
        return false;
      }
      first = Math.max(0, first - LOG_STEP);
      last = Math.min(last, first + LOG_MAX);
    } else {
      if (last >= msgs.length) return false;
      last = Math.min(msgs.length, last + LOG_STEP);
      first = Math.max(first, last - LOG_MAX);
    }
    const log = v.log;
    const anchor = topAnchor(log);
    const marks = receiptMarks(msgs, r.receipts, config.userId);
    const draw = (from, to) => msgs.slice(from, to).map((e) => drawMessage(r, e, marks.get(e.event_id)));
    if (dir < 0) {
      log.prepend(...draw(first, now.first));
      for (let n = now.last - last; n > 0; n--) log.lastElementChild.remove();
    } else {
      log.append(...draw(now.last, last));
      for (let n = first - now.first; n > 0; n--) log.firstElementChild.remove();
    }
    noteWindow(v, r, msgs, first, last);
    keepAnchor(log, anchor);
    return true;
  }

  function watchLog(v) {
    let frame = 0;
    v.log.addEventListener(
      'scroll',
      () => {
        if (frame) return;
        frame = requestAnimationFrame(() => {
          frame = 0;
          if (current !== v) return;
          const log = v.log;
          if (log.scrollTop < LOG_EDGE) extendLog(-1);
          else if (log.scrollHeight - log.scrollTop - log.clientHeight < LOG_EDGE) extendLog(1);
        });
      },
      { passive: true },
    );
  }

  function drawMessage(r, ev, mark) {
    const mine = ev.sender === config.userId;
    const gone = !!(ev.unsigned && ev.unsigned.redacted_because);
    const c = ev.content || {};
    const when = ev.origin_server_ts ? G.formatTime(new Date(ev.origin_server_ts)) : '';
    const bodyEl = G.el('div', { class: 'chat-body' });
    if (gone) bodyEl.append(G.el('em', { text: t('chat.deleted') }));
    else if (c.msgtype === 'm.image' || c.msgtype === 'm.file') bodyEl.append(mediaOf(c));
    else bodyEl.append(G.linkify(stripFallback(c.body || '')));
    const reply = c['m.relates_to'] && c['m.relates_to']['m.in_reply_to'];
    const quoted = reply && r.timeline.find((e) => e.event_id === reply.event_id);
    const actions = gone || ev.local
      ? null
      : G.el(
          'div',
          { class: 'chat-actions' },
          G.el('button', { type: 'button', class: 'btn small chat-answer', text: t('chat.answer'), onclick: () => startReply(ev) }),
          G.el('button', { type: 'button', class: 'btn small chat-forward', text: t('chat.forward'), onclick: () => forward(ev) }),
          mine ? G.el('button', { type: 'button', class: 'btn small danger chat-delete', text: t('chat.delete'), onclick: () => redact(r, ev) }) : null,
        );
    return G.el(
      'div',
      { class: 'chat-msg' + (mine ? ' mine' : '') + (ev.local ? ' pending' : '') + (gone ? ' gone' : ''), 'data-event': ev.event_id, tabindex: '0' },
      mine ? null : G.el('div', { class: 'chat-sender', text: nameOf(ev.sender) }),
      quoted ? G.el('div', { class: 'chat-quote', text: nameOf(quoted.sender) + ': ' + preview(quoted) }) : null,
      bodyEl,
      G.el('div', { class: 'chat-meta' }, G.el('span', { text: ev.local ? t('chat.sending') : when }), mark ? G.el('span', { class: 'chat-read', text: mark.count === 1 ? t('chat.readAt', { time: G.formatTime(new Date(mark.ts)) }) : t('chat.readBy', { n: mark.count, time: G.formatTime(new Date(mark.ts)) }) }) : null),
      actions,
    );
  }

  // Media are fetched with the token header and shown from memory.
  function mediaOf(c) {
    const parts = mxcParts(c.url);
    if (!parts) return G.el('span', { text: c.body || '' });
    const path = base + '/_matrix/client/v1/media/' + '{kind}/' + enc(parts[0]) + '/' + enc(parts[1]);
    const fetchBlob = (kind, q) => fetch(path.replace('{kind}', kind) + (q ? '?' + q : ''), { headers: { Authorization: 'Bearer ' + G.token() } }).then((res) => (res.ok ? res.blob() : Promise.reject(new Error(String(res.status)))));
    const save = G.el('button', {
      type: 'button',
      class: 'btn small chat-file',
      text: '📎 ' + (c.body || t('chat.file')),
      onclick: () =>
        fetchBlob('download')
          .then((b) => {
            const a = G.el('a', { href: URL.createObjectURL(b), download: c.body || 'file' });
            document.body.append(a);
            a.click();
            a.remove();
            setTimeout(() => URL.revokeObjectURL(a.href), 60000);
          })
          .catch((e) => current && current.line.error(e)),
    });
    if (c.msgtype !== 'm.image') return save;
    const img = G.el('img', { class: 'chat-image', alt: c.body || t('chat.image') });
    fetchBlob('thumbnail', 'width=540&height=540&method=scale').then((b) => (img.src = URL.createObjectURL(b))).catch(() => {});
    return G.el('div', {}, img, save);
  }

  function pending(r, content) {
    const now = Date.now();
    const ev = { event_id: localId(now), local: true, txn: txnId(now), type: 'm.room.message', sender: config.userId, origin_server_ts: now, content };
    r.timeline.push(ev);
    r.lastTs = now;
    return ev;
  }

  async function sendContent(r, content, line) {
    const ev = pending(r, content);
    if (current && current.id === r.id) drawTimeline(true);
    try {
      const res = await G.api('PUT', mx('/rooms/' + enc(r.id) + '/send/m.room.message/' + enc(ev.txn)), content);
      const i = r.timeline.indexOf(ev);
      // The sync may have brought the server's copy already.
      if (i >= 0 && res && res.event_id) {
        if (r.timeline.some((e) => e.event_id === res.event_id)) r.timeline.splice(i, 1);
        else r.timeline[i] = Object.assign({}, ev, { event_id: res.event_id, local: false });
      }
      redraw();
      return true;
    } catch (e) {
      r.timeline.splice(r.timeline.indexOf(ev), 1);
      redraw();
      if (line) line.error(e);
      return false;
    }
  }

  async function send() {
    const v = current;
    const r = rooms.get(v.id);
    const text = v.text.value;
    if (!text.trim() || !r) return;
    v.line.clear();
    const content = messageContent(text, v.replyTo);
    v.text.value = '';
    endReply();
    if (!(await sendContent(r, content, v.line)) && !v.text.value) v.text.value = text; // nothing typed is lost
  }

  function startReply(ev) {
    current.replyTo = ev.event_id;
    current.replyBar.replaceChildren(G.el('span', { text: t('chat.answering', { name: nameOf(ev.sender) }) + ' ' + preview(ev) }), G.el('button', { type: 'button', class: 'btn small', text: t('gw.cancel'), onclick: endReply }));
    current.replyBar.hidden = false;
    current.text.focus();
  }
  function endReply() {
    if (!current) return;
    current.replyTo = null;
    current.replyBar.hidden = true;
  }

  async function redact(r, ev) {
    const ok = await root.QueltAsk.confirm(t('chat.confirmDelete'), { danger: true, confirmLabel: t('chat.delete') });
    if (!ok) return;
    try {
      await G.api('PUT', mx('/rooms/' + enc(r.id) + '/redact/' + enc(ev.event_id) + '/' + enc(txnId(Date.now()))), {});
      ev.content = {};
      ev.unsigned = Object.assign({}, ev.unsigned, { redacted_because: { type: 'm.room.redaction' } });
      redraw();
    } catch (e) {
      current.line.error(e);
    }
  }

  async function forward(ev) {
    const choices = shownRooms().filter((x) => x.id !== current.id);
    const v = current;
    const pick = G.el('select', { class: 'gw-select', 'aria-label': t('chat.forwardTo') }, choices.map((x) => G.el('option', { value: x.id, text: roomName(x) })));
    const go = G.el('button', { type: 'button', class: 'btn primary', text: t('chat.forward'), onclick: async () => {
        const target = rooms.get(pick.value);
        box.remove();
        if (target && (await sendContent(target, forwardContent(ev.content), v.line))) v.line.show(t('chat.forwarded'), 'info');
      } });
    const box = G.el('div', { class: 'chat-forward-box' }, pick, go, G.el('button', { type: 'button', class: 'btn', text: t('gw.cancel'), onclick: () => box.remove() }));
    v.replyBar.after(box);
    pick.focus();
  }

  async function earlier() {
    const v = current;
    const r = rooms.get(v.id);
    if (!r || !r.prevBatch || v.loading) return;
    v.loading = true;
    try {
      const q = new URLSearchParams({ dir: 'b', limit: String(PAGE), from: r.prevBatch });
      const res = await G.api('GET', mx('/rooms/' + enc(r.id) + '/messages?' + q));
      const older = (res && Array.isArray(res.chunk) ? res.chunk : []).filter((e) => e && !r.timeline.some((x) => x.event_id === e.event_id)).reverse();
      r.timeline = older.concat(r.timeline);
      r.prevBatch = res && res.end && older.length ? res.end : '';
      if (current !== v) return;
      drawTimeline(false);
      extendLog(-1);
    } catch (e) {
      v.line.error(e);
    } finally {
      v.loading = false;
    }
  }

  function markRead(r) {
    const last = [...r.timeline].reverse().find((e) => !e.local && e.event_id);
    if (!last || r.readUpTo === last.event_id) return;
    r.readUpTo = last.event_id;
    r.unread = 0;
    G.api('POST', mx('/rooms/' + enc(r.id) + '/read_markers'), { 'm.fully_read': last.event_id, 'm.read': last.event_id }).catch(() => {});
  }

  async function attach() {
    const v = current;
    const f = v.file.files && v.file.files[0];
    v.file.value = '';
    if (!f) return;
    const limit = Number(config.maxAttachmentBytes) || 0;
    if (limit && f.size > limit) return v.line.show(t('chat.err.tooLarge', { size: Math.round(limit / 1048576) + ' MB' }));
    v.line.clear();
    v.progress.hidden = false;
    v.progress.value = 0;
    try {
      const uri = await upload(f, (p) => (v.progress.value = p));
      await sendContent(rooms.get(v.id), { msgtype: (f.type || '').startsWith('image/') ? 'm.image' : 'm.file', body: f.name, url: uri, info: { size: f.size, mimetype: f.type || 'application/octet-stream' } }, v.line);
    } catch (e) {
      v.line.error(e);
    } finally {
      v.progress.hidden = true;
    }
  }

  // An upload that reports progress; the file streams from disk.
  function upload(file, onProgress) {
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open('POST', base + '/_matrix/media/v3/upload?filename=' + enc(file.name));
      x.setRequestHeader('Authorization', 'Bearer ' + G.token());
      x.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
      x.upload.onprogress = (e) => e.lengthComputable && onProgress(Math.round((100 * e.loaded) / e.total));
      x.onerror = () => reject(Object.assign(new Error('unreachable'), { status: 0 }));
      x.onload = () => {
        let body = null;
        try {
          body = JSON.parse(x.responseText);
        } catch (e) {
          body = null;
        }
        if (x.status >= 200 && x.status < 300 && body && body.content_uri) resolve(body.content_uri);
        else reject(G.requestError(x.status, body));
      };
      x.send(file);
    });
  }

  // ---- a new conversation ---------------------------------------------------------------
  function openNew() {
    build();
    if (!config) return;
    const line = G.messageLine();
    const boxes = (config.directory || []).filter((d) => d && d.userId).map((d) => G.el('label', { class: 'chat-person' }, G.el('input', { type: 'checkbox', value: d.userId }), ' ' + (d.displayName || d.userId)));
    const name = G.el('input', { type: 'text', class: 'chat-group-name', maxlength: '200' });
    const form = G.el(
      'form',
      { class: 'gw-form', onsubmit: async (e) => {
          e.preventDefault();
          const chosen = boxes.map((b) => b.querySelector('input')).filter((i) => i.checked).map((i) => i.value);
          if (!chosen.length) return line.show(t('chat.err.noPeople'));
          line.clear();
          try {
            await G.api('POST', '/api/chat/config', { provision: chosen });
            const body = { preset: 'trusted_private_chat', invite: chosen, is_direct: chosen.length === 1 };
            if (chosen.length > 1 && name.value.trim()) body.name = name.value.trim();
            const res = await G.api('POST', mx('/createRoom'), body);
            const r = room(res.room_id);
            r.direct = chosen.length === 1;
            r.members.set(config.userId, 'join');
            for (const u of chosen) r.members.set(u, 'invite');
            if (body.name) r.name = body.name;
            r.lastTs = Date.now();
            openConversation(r.id);
          } catch (err) {
            line.error(err);
          }
        } },
      G.el('fieldset', { class: 'chat-people' }, G.el('legend', { 'data-key': 'chat.people', text: t('chat.people') }), boxes),
      G.field('chat.groupName', name),
      line.element,
      G.el('div', { class: 'gw-form-actions' }, G.el('button', { type: 'submit', class: 'btn primary', 'data-key': 'chat.start', text: t('chat.start') })),
    );
    current = { kind: 'new' };
    G.showDetail(listPane, detailPane, G.paneHead('chat.new', { onBack: () => popOne() }), form);
  }

  function popOne() {
    current = null;
    G.hideDetail(listPane, detailPane);
    redraw();
  }

  const strings = {
    en: {
      'chat.title': 'Chat',
      'chat.search': 'Search conversations',
      'chat.new': 'New conversation',
      'chat.empty': 'Empty conversation',
      'chat.messages': 'Messages',
      'chat.earlier': 'Earlier messages',
      'chat.compose': 'Write a message',
      'chat.send': 'Send',
      'chat.sending': 'Sending…',
      'chat.emoji': 'Emoji',
      'chat.attach': 'Attach a file',
      'chat.uploading': 'Uploading',
      'chat.file': 'File',
      'chat.image': 'Picture',
      'chat.answer': 'Answer',
      'chat.answering': 'Answering {name}:',
      'chat.forward': 'Forward',
      'chat.forwardTo': 'Forward to',
      'chat.forwarded': 'Forwarded.',
      'chat.delete': 'Delete',
      'chat.confirmDelete': 'Delete this message for everyone?',
      'chat.deleted': 'Message deleted',
      'chat.readAt': 'Read at {time}',
      'chat.readBy': 'Read by {n} at {time}',
      'chat.unread': '{n} unread',
      'chat.more': '{n} more new messages',
      'chat.people': 'With',
      'chat.groupName': 'Name of the group (two or more people)',
      'chat.start': 'Start',
      'chat.err.noPeople': 'Choose at least one person.',
      'chat.err.tooLarge': 'The file is larger than the limit of {size}.',
      'chat.err.badAnswer': 'The chat service gave an answer that cannot be read; trying again.',
    },
    it: {
      'chat.title': 'Chat',
      'chat.search': 'Cerca conversazioni',
      'chat.new': 'Nuova conversazione',
      'chat.empty': 'Conversazione vuota',
      'chat.messages': 'Messaggi',
      'chat.earlier': 'Messaggi precedenti',
      'chat.compose': 'Scrivi un messaggio',
      'chat.send': 'Invia',
      'chat.sending': 'Invio…',
      'chat.emoji': 'Emoji',
      'chat.attach': 'Allega un file',
      'chat.uploading': 'Caricamento',
      'chat.file': 'File',
      'chat.image': 'Immagine',
      'chat.answer': 'Rispondi',
      'chat.answering': 'Risposta a {name}:',
      'chat.forward': 'Inoltra',
      'chat.forwardTo': 'Inoltra a',
      'chat.forwarded': 'Inoltrato.',
      'chat.delete': 'Elimina',
      'chat.confirmDelete': 'Eliminare questo messaggio per tutti?',
      'chat.deleted': 'Messaggio eliminato',
      'chat.readAt': 'Letto alle {time}',
      'chat.readBy': 'Letto da {n} alle {time}',
      'chat.unread': '{n} non letti',
      'chat.more': 'Altri {n} nuovi messaggi',
      'chat.people': 'Con',
      'chat.groupName': 'Nome del gruppo (due o più persone)',
      'chat.start': 'Inizia',
      'chat.err.noPeople': 'Scegli almeno una persona.',
      'chat.err.tooLarge': 'Il file supera il limite di {size}.',
      'chat.err.badAnswer': 'Il servizio di chat ha dato una risposta illeggibile; nuovo tentativo.',
    },
  };

  return Object.assign({}, rules, {
    strings,
    init() {
      G = root.QueltGroupware;
      build();
    },
    start,
    stop,
    notifications(on) {
      notifyOn = on !== false;
    },
    windowVisible(on) {
      visible = on !== false;
      if (visible && isOpen && current && current.kind === 'room' && rooms.get(current.id)) markRead(rooms.get(current.id));
    },
    openConversation(id) {
      isOpen = true;
      return openConversation(id);
    },
    open() {
      build();
      isOpen = true;
      redraw();
      return Promise.resolve();
    },
    close() {
      isOpen = false;
      if (current) popOne();
    },
    inDetail: () => !!current,
    popOne,
    retranslate() {
      if (!rootEl) return;
      G.retranslate(rootEl);
      redraw();
    },
  });
});
