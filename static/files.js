// Shared folders in the window: the appliance's shares browsed, changed,
// uploaded to and downloaded from through the local relay. Uploads stream
// the chosen file from disk and downloads are handed to the web view, so
// the page never holds a file's bytes.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(root);
  else root.QueltFilesUI = factory(root);
})(typeof self !== 'undefined' ? self : this, function (root) {
  'use strict';

  // ---- pure rules ---------------------------------------------------------------
  const RECYCLE = '.recycle';
  const MAX_ATTEMPTS = 6;
  // The five rows of an entry's permissions and the rights each needs.
  const PERMISSION_ROWS = [
    ['full', ['read', 'write', 'execute', 'delete', 'changePermissions', 'takeOwnership']],
    ['modify', ['read', 'write', 'execute', 'delete']],
    ['readExecute', ['read', 'execute']],
    ['read', ['read']],
    ['write', ['write']],
  ];

  // What one access-list entry gives, row by row: "deny" when any right of
  // the row is denied (a deny wins), "allow" when all are allowed, else
  // "none".
  function permissionRows(entry) {
    const words = (list) => new Set((Array.isArray(list) ? list : []).map((w) => String(w)));
    const allow = words(entry && entry.allow);
    const deny = words(entry && entry.deny);
    return PERMISSION_ROWS.map(([row, rights]) => ({
      row,
      state: rights.some((r) => deny.has(r)) ? 'deny' : rights.every((r) => allow.has(r)) ? 'allow' : 'none',
    }));
  }

  // "name.ext" -> ["name", ".ext"]; a leading dot is part of the stem.
  function splitName(name) {
    const s = String(name);
    const dot = s.lastIndexOf('.');
    return dot > 0 ? [s.slice(0, dot), s.slice(dot)] : [s, ''];
  }

  // The name a kept copy takes: stem, a space, "(n)", extension, with n from
  // 2, or one more than the "(n)" the name already has, and the first whose
  // lower-case form is not in `taken` (a Set of lower-case names).
  function keepBothName(name, taken) {
    const [stem, ext] = splitName(name);
    const m = /^(.*) \((\d{1,9})\)$/.exec(stem);
    const base = m ? m[1] : stem;
    for (let n = m ? Number(m[2]) + 1 : 2; ; n++) {
      const candidate = base + ' (' + n + ')' + ext;
      if (!taken.has(candidate.toLowerCase())) return candidate;
    }
  }

  // The precondition of an upload in the query: a new name must stay absent;
  // a replacement names the version the listing showed.
  function precondition(base) {
    if (!base) return { ifAbsent: '1' };
    if (base.version) return { ifVersion: String(base.version) };
    return { ifMtime: String(Number(base.mtime) || 0), ifSize: String(Number(base.size) || 0) };
  }

  const joinPath = (path, name) => (path ? path + '/' + name : name);
  const parentOf = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
  const isRecycle = (name) => name === RECYCLE;

  // Folders first (the recycle folder last of them), then by name as people
  // read it (case and accents aside, numbers by value).
  let collator = null;
  function sortEntries(entries) {
    if (!collator) collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
    const rank = (e) => (e.kind === 'dir' ? (isRecycle(e.name) ? 1 : 0) : 2);
    return entries.slice().sort((a, b) => rank(a) - rank(b) || collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  }

  // A listing answer's entries, with the fields the section relies on.
  function cleanEntries(data) {
    const list = data && Array.isArray(data.entries) ? data.entries : [];
    return list
      .filter((e) => e && typeof e === 'object' && typeof e.name === 'string' && e.name)
      .map((e) => ({ name: e.name, kind: e.kind === 'dir' ? 'dir' : 'file', size: Number(e.size) || 0, mtime: Number(e.mtime) || 0, readOnly: e.readOnly === true, version: typeof e.version === 'string' ? e.version : '' }));
  }

  // Conflicting attempts at one file before it is reported as not uploaded.
  const tooManyAttempts = (attempts) => attempts >= MAX_ATTEMPTS;

  const rules = { RECYCLE, MAX_ATTEMPTS, PERMISSION_ROWS, permissionRows, splitName, keepBothName, precondition, joinPath, parentOf, isRecycle, sortEntries, cleanEntries, tooManyAttempts };
  if (typeof document === 'undefined') return rules;

  // ---- page state -----------------------------------------------------------------
  let G;
  let rootEl;
  let listPane;
  let detailPane;
  let msg;
  let note;
  let search;
  let vlist;
  let head;
  let crumbs;
  let toolbar;
  let picker;
  let progressBox;
  let loaded = false;
  let loading = null;
  let loc = { share: '', path: '' };
  let shares = [];
  let entries = [];
  let truncated = false;
  let detail = null; // the entry whose details are open
  let uploading = null; // {xhr, cancelled}
  let listSeq = 0;
  const binShares = new Set(); // shares seen with a recycle folder at their top

  const t = (k, v) => G.t(k, v);
  const enc = encodeURIComponent;
  const atRoot = () => !loc.share;

  // A refusal's text: the section's own words first, then the shared ones.
  function errorText(err) {
    const word = String((err && (err.word || err.message)) || '');
    const key = 'files.err.' + word;
    const text = t(key);
    return text !== key ? text : G.errorText(err);
  }
  const showError = (line, err) => line.show(errorText(err), 'error');

  // ---- requests -------------------------------------------------------------------
  const readPath = (q) => '/api/files/read?' + new URLSearchParams(q).toString();

  // The listing is read and ordered by a worker when the page can start one,
  // so a folder of many thousands of entries never holds the page.
  let readList = null;
  async function readListing(share, path) {
    const url = readPath({ op: 'list', share, path });
    const viaPage = async () => {
      const data = await G.api('GET', url);
      if (!data || !Array.isArray(data.entries)) throw G.requestError(502, { error: 'badAnswer' });
      return { items: sortEntries(cleanEntries(data)), done: { truncated: data.truncated } };
    };
    if (!readList) readList = G.sliceWorker('files-list.js');
    const got = await readList({ url }, viaPage);
    return { entries: got.items, truncated: !!got.done.truncated };
  }

  async function load() {
    const seq = ++listSeq;
    const release = G.busy(listPane);
    msg.clear();
    try {
      if (atRoot()) {
        const data = await G.api('GET', readPath({ op: 'shares' }));
        if (seq !== listSeq) return;
        shares = (data && Array.isArray(data.shares) ? data.shares : []).filter((s) => s && typeof s.name === 'string' && s.name);
        entries = [];
        truncated = false;
      } else {
        const got = await readListing(loc.share, loc.path);
        if (seq !== listSeq) return;
        entries = got.entries;
        truncated = got.truncated;
        if (!loc.path) {
          if (entries.some((x) => x.kind === 'dir' && isRecycle(x.name))) binShares.add(loc.share);
          else binShares.delete(loc.share);
        }
      }
      loaded = true;
    } catch (e) {
      if (seq !== listSeq) return;
      entries = [];
      shares = [];
      showError(msg, e);
    } finally {
      release();
    }
    if (seq === listSeq) draw(true);
  }

  function go(share, path) {
    loc = { share, path };
    if (search) search.value = '';
    closeDetail();
    drawHead();
    vlist.set([]);
    return load();
  }

  // ---- drawing ------------------------------------------------------------------------
  let sizeFormats = null;
  function formatSize(n) {
    const lang = G.lang();
    if (!sizeFormats || sizeFormats.lang !== lang) sizeFormats = { lang, one: new Intl.NumberFormat(G.locale(), { maximumFractionDigits: 1 }) };
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = Number(n) || 0;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return (i ? sizeFormats.one.format(v) : String(v)) + ' ' + units[i];
  }
  const formatWhen = (mtime) => (mtime ? G.formatDate(new Date(mtime * 1000), { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit' }) : '');
  const displayName = (e) => (e.kind === 'dir' && isRecycle(e.name) && !loc.path ? t('files.recycle') : e.name);

  function shownItems() {
    const q = G.fold(search ? search.value.trim() : '');
    if (atRoot()) return shares.filter((s) => !q || G.fold(s.name).includes(q)).map((s) => ({ share: s }));
    return q ? entries.filter((e) => G.fold(e.name).includes(q)) : entries;
  }

  function drawRow(item) {
    if (item.share) {
      const s = item.share;
      return G.el(
        'div',
        { class: 'gw-vrow files-row' },
        G.el(
          'button',
          { type: 'button', class: 'gw-row', 'data-focus': '', 'data-name': s.name, onclick: () => go(s.name, '') },
          G.el('span', { class: 'files-icon dir', 'aria-hidden': 'true' }, G.icon('i-files')),
          G.el('span', { class: 'gw-row-text' }, G.el('span', { class: 'gw-row-title', text: s.name }), G.el('span', { class: 'gw-row-sub', text: s.comment || t('files.share') })),
        ),
      );
    }
    const e = item;
    const dir = e.kind === 'dir';
    const name = displayName(e);
    const sub = dir ? (isRecycle(e.name) && !loc.path ? t('files.recycleHint') : t('files.folder')) : [formatSize(e.size), formatWhen(e.mtime)].filter(Boolean).join(' · ');
    const open = () => (dir ? go(loc.share, joinPath(loc.path, e.name)) : openDetail(e));
    return G.el(
      'div',
      { class: 'gw-vrow files-row' + (dir && isRecycle(e.name) ? ' recycle' : '') },
      G.el(
        'button',
        { type: 'button', class: 'gw-row', 'data-focus': '', 'data-name': e.name, onclick: open },
        G.el('span', { class: 'files-icon' + (dir ? ' dir' : ' file'), 'aria-hidden': 'true' }, G.icon(dir ? 'i-files' : 'i-file')),
        G.el('span', { class: 'gw-row-text' }, G.el('span', { class: 'gw-row-title', text: name }), G.el('span', { class: 'gw-row-sub', text: sub + (e.readOnly ? ' · ' + t('gw.readOnly') : '') })),
      ),
      dir ? null : G.el('button', { type: 'button', class: 'icon-btn small files-download', title: t('files.downloadName', { name }), 'aria-label': t('files.downloadName', { name }), onclick: () => download(e) }, G.icon('i-down')),
      G.el('button', { type: 'button', class: 'icon-btn small files-more', title: t('files.detailsOf', { name }), 'aria-label': t('files.detailsOf', { name }), text: '⋯', onclick: () => openDetail(e) }),
    );
  }

  function drawHead() {
    const title = atRoot() ? t('files.title') : loc.path ? loc.path.split('/').pop() : loc.share;
    const refresh = G.iconButton('i-refresh', 'gw.refresh', () => load());
    const fresh = G.paneHead(atRoot() ? 'files.title' : '', { title, onBack: atRoot() ? null : () => up(), actions: [refresh] });
    if (!atRoot() && loc.path.split('/').pop() === RECYCLE && !parentOf(loc.path)) fresh.querySelector('h1').textContent = t('files.recycle');
    head.replaceWith(fresh);
    head = fresh;
    const parts = [G.el('button', { type: 'button', class: 'files-crumb', 'data-key': 'files.shares', text: t('files.shares'), onclick: () => go('', '') })];
    if (!atRoot()) {
      parts.push(G.el('button', { type: 'button', class: 'files-crumb', text: loc.share, onclick: () => go(loc.share, '') }));
      let at = '';
      for (const n of loc.path ? loc.path.split('/') : []) {
        at = joinPath(at, n);
        const target = at;
        parts.push(G.el('button', { type: 'button', class: 'files-crumb', text: !parentOf(target) && isRecycle(n) ? t('files.recycle') : n, onclick: () => go(loc.share, target) }));
      }
      parts[parts.length - 1].setAttribute('aria-current', 'location');
    }
    crumbs.replaceChildren(...parts);
    crumbs.hidden = atRoot();
    toolbar.querySelector('.files-actions').hidden = atRoot();
    search.setAttribute('aria-label', t(atRoot() ? 'files.searchShares' : 'files.search'));
    search.placeholder = t(atRoot() ? 'files.searchShares' : 'files.search');
  }

  function draw(keepScroll) {
    if (!listPane) return;
    const items = shownItems();
    vlist.set(items, keepScroll);
    const key = loaded && !items.length ? (search.value.trim() ? 'gw.noMatch' : atRoot() ? 'files.noShares' : 'files.emptyFolder') : truncated ? 'files.truncated' : '';
    note.textContent = key ? t(key) : '';
    note.hidden = !key;
    vlist.element.hidden = loaded && !items.length;
  }

  function build() {
    rootEl = document.getElementById('files-root');
    if (!rootEl || listPane) return;
    msg = G.messageLine();
    note = G.el('p', { class: 'files-note muted', hidden: true });
    search = G.el('input', { type: 'search', class: 'gw-search', autocomplete: 'off', oninput: () => draw(false) });
    picker = G.el('input', { type: 'file', multiple: true, class: 'sr-only', tabindex: '-1', 'aria-hidden': 'true', onchange: () => uploadChosen() });
    const uploadBtn = G.el('button', { type: 'button', class: 'btn primary files-upload', 'data-key': 'files.upload', text: t('files.upload'), onclick: () => picker.click() });
    const mkdirBtn = G.el('button', { type: 'button', class: 'btn files-mkdir', 'data-key': 'files.newFolder', text: t('files.newFolder'), onclick: () => makeFolder() });
    toolbar = G.el('div', { class: 'gw-toolbar files-toolbar' }, search, G.el('div', { class: 'files-actions' }, uploadBtn, mkdirBtn, picker));
    crumbs = G.el('nav', { class: 'files-crumbs', 'aria-label': t('files.location'), 'data-label': 'files.location' });
    progressBox = G.el('div', { class: 'files-progress', hidden: true, role: 'group', 'aria-label': t('files.uploading'), 'data-label': 'files.uploading' });
    vlist = G.virtualList({ rowHeight: 56, label: t('files.title'), draw: drawRow });
    head = G.el('div');
    listPane = G.el('div', { class: 'gw-pane gw-list-pane' }, head, crumbs, toolbar, progressBox, msg.element, note, vlist.element);
    detailPane = G.el('div', { class: 'gw-pane gw-detail-pane', hidden: true });
    rootEl.append(listPane, detailPane);
    drawHead();
  }

  function up() {
    if (atRoot()) return false;
    if (!loc.path) go('', '');
    else go(loc.share, parentOf(loc.path));
    return true;
  }

  // ---- details and permissions -------------------------------------------------------
  function openDetail(e) {
    const path = joinPath(loc.path, e.name);
    const share = loc.share;
    const line = G.messageLine();
    const name = displayName(e);
    const facts = G.el(
      'dl',
      { class: 'files-facts' },
      G.el('dt', { 'data-key': 'files.kind', text: t('files.kind') }),
      G.el('dd', { 'data-key': e.kind === 'dir' ? 'files.folder' : 'files.file', text: t(e.kind === 'dir' ? 'files.folder' : 'files.file') }),
      e.kind === 'dir' ? null : [G.el('dt', { 'data-key': 'files.size', text: t('files.size') }), G.el('dd', { text: formatSize(e.size) })],
      e.mtime ? [G.el('dt', { 'data-key': 'files.modified', text: t('files.modified') }), G.el('dd', { text: formatWhen(e.mtime) })] : null,
      G.el('dt', { 'data-key': 'files.place', text: t('files.place') }),
      G.el('dd', { class: 'files-path', text: share + '/' + path }),
    );
    const actions = G.el(
      'div',
      { class: 'gw-form-actions files-detail-actions' },
      e.kind === 'dir' ? G.el('button', { type: 'button', class: 'btn primary', 'data-key': 'files.open', text: t('files.open'), onclick: () => go(share, path) }) : G.el('button', { type: 'button', class: 'btn primary files-detail-download', 'data-key': 'files.download', text: t('files.download'), onclick: () => download(e, line) }),
      G.el('button', { type: 'button', class: 'btn files-rename', 'data-key': 'files.rename', text: t('files.rename'), disabled: e.readOnly, onclick: () => rename(e, line) }),
      G.el('button', { type: 'button', class: 'btn danger files-delete', 'data-key': 'gw.delete', text: t('gw.delete'), disabled: e.readOnly, onclick: () => remove(e, line) }),
    );
    const perms = G.el('section', { class: 'files-perms', 'aria-busy': 'true' }, G.el('h2', { class: 'files-perms-title', 'data-key': 'files.permissions', text: t('files.permissions') }));
    detail = { entry: e, line, perms };
    G.showDetail(listPane, detailPane, G.paneHead('', { title: name, onBack: () => closeDetail(true) }), facts, line.element, actions, perms);
    actions.querySelector('button').focus();
    loadPermissions(share, path, perms, line);
  }

  async function loadPermissions(share, path, box, line) {
    try {
      const data = await G.api('GET', readPath({ op: 'acl', share, path }));
      if (!detail || detail.perms !== box) return;
      const list = data && Array.isArray(data.entries) ? data.entries.filter((x) => x && typeof x === 'object') : [];
      if (data && data.owner) box.append(G.el('p', { class: 'files-owner', text: t('files.owner', { name: String(data.owner) }) }));
      if (!list.length) box.append(G.el('p', { class: 'muted', 'data-key': 'files.noPermissions', text: t('files.noPermissions') }));
      for (const entry of list) box.append(permissionTable(entry));
    } catch (e) {
      if (detail && detail.perms === box) showError(line, e);
    } finally {
      box.removeAttribute('aria-busy');
    }
  }

  function permissionTable(entry) {
    const who = String(entry.principal || '?');
    const mark = (on) => (on ? G.el('span', { class: 'files-mark', 'aria-label': t('files.yes'), 'data-label': 'files.yes', role: 'img', text: '✓' }) : G.el('span', { class: 'files-mark none', 'aria-label': t('files.no'), 'data-label': 'files.no', role: 'img', text: '–' }));
    return G.el(
      'table',
      { class: 'files-perm-table' },
      G.el('caption', { text: who + (entry.kind === 'group' ? ' (' + t('files.group') + ')' : '') }),
      G.el('thead', {}, G.el('tr', {}, G.el('th', { scope: 'col', 'data-key': 'files.permission', text: t('files.permission') }), G.el('th', { scope: 'col', 'data-key': 'files.allow', text: t('files.allow') }), G.el('th', { scope: 'col', 'data-key': 'files.deny', text: t('files.deny') }))),
      G.el(
        'tbody',
        {},
        permissionRows(entry).map((r) => G.el('tr', { 'data-row': r.row, 'data-state': r.state }, G.el('th', { scope: 'row', 'data-key': 'files.perm.' + r.row, text: t('files.perm.' + r.row) }), G.el('td', {}, mark(r.state === 'allow')), G.el('td', {}, mark(r.state === 'deny')))),
      ),
    );
  }

  function closeDetail(refocus) {
    if (!detail) return;
    const name = detail.entry.name;
    detail = null;
    G.hideDetail(listPane, detailPane);
    if (refocus) focusName(name);
  }

  function focusName(name) {
    const items = vlist.items();
    const i = items.findIndex((x) => (x.share ? x.share.name : x.name) === name);
    if (i >= 0) vlist.focusIndex(i);
  }

  // ---- changes --------------------------------------------------------------------------
  // Asks for a name until the share takes it or the user gives up; a refused
  // name is offered again as typed, with the reason.
  async function askName(question, initial, send, line) {
    let value = initial;
    let reason = '';
    for (;;) {
      const typed = await root.QueltAsk.prompt(question, { value, title: reason || undefined });
      if (typed === null || typed === undefined) return false;
      const name = typed.trim();
      value = typed;
      if (!name || name === initial) return false;
      try {
        await send(name);
        return name;
      } catch (e) {
        reason = errorText(e);
        showError(line, e);
      }
    }
  }

  async function makeFolder() {
    const share = loc.share;
    const path = loc.path;
    const made = await askName(t('files.newFolderName'), '', (name) => G.api('POST', '/api/files/op', { op: 'mkdir', share, path, name }), msg);
    if (!made) return;
    await load();
    msg.show(t('files.made', { name: made }), 'info');
    focusName(made);
  }

  async function rename(e, line) {
    const share = loc.share;
    const path = joinPath(loc.path, e.name);
    const done = await askName(t('files.renameTo', { name: e.name }), e.name, (name) => G.api('POST', '/api/files/op', { op: 'rename', share, path, name }), line);
    if (!done) return;
    closeDetail(false);
    await load();
    msg.show(t('files.renamed', { name: done }), 'info');
    focusName(done);
  }

  async function remove(e, line) {
    const inBin = loc.path === RECYCLE || loc.path.startsWith(RECYCLE + '/');
    const binHere = !inBin && e.kind !== 'dir' && binShares.has(loc.share);
    const question = t(inBin ? 'files.confirmPurge' : binHere ? 'files.confirmRecycle' : 'files.confirmDelete', { name: e.name });
    const ok = await root.QueltAsk.confirm(question, { danger: true, confirmLabel: t('gw.delete') });
    if (!ok) return;
    try {
      await G.api('POST', '/api/files/op', { op: 'delete', share: loc.share, path: joinPath(loc.path, e.name), kind: e.kind === 'dir' ? 'dir' : 'file' });
    } catch (err) {
      showError(line, err);
      return;
    }
    closeDetail(false);
    await load();
    msg.show(t(binHere ? 'files.recycled' : 'files.deleted', { name: e.name }), 'info');
    if (vlist.items().length) vlist.focusIndex(0);
  }

  // Hands the file to the web view as a download of the page's own address;
  // a quick look first, so a file gone meanwhile is said here and not as a
  // failed download.
  async function download(e, line) {
    const share = loc.share;
    const path = joinPath(loc.path, e.name);
    try {
      await G.api('GET', readPath({ op: 'stat', share, path }));
    } catch (err) {
      showError(line || msg, err);
      return;
    }
    const q = new URLSearchParams({ share, path, token: G.token() });
    const a = G.el('a', { href: '/api/files/download?' + q.toString(), download: e.name, hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
  }

  // ---- uploads ---------------------------------------------------------------------------
  function uploadOne(file, share, path, name, base, onProgress) {
    return new Promise((resolve, reject) => {
      const q = new URLSearchParams(Object.assign({ share, path, name }, precondition(base)));
      const x = new XMLHttpRequest();
      uploading.xhr = x;
      x.open('POST', '/api/files/upload?' + q.toString());
      x.setRequestHeader('Authorization', 'Bearer ' + G.token());
      x.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
      x.upload.onprogress = (ev) => ev.lengthComputable && onProgress(ev.loaded, ev.total);
      x.onerror = () => reject(Object.assign(new Error(t('err.network')), { status: 0 }));
      x.onabort = () => reject(Object.assign(new Error('cancelled'), { status: -1, word: 'cancelled' }));
      x.onload = () => {
        let body = null;
        try {
          body = JSON.parse(x.responseText);
        } catch (e) {
          body = null;
        }
        if (x.status >= 200 && x.status < 300) resolve(body);
        else reject(G.requestError(x.status, body));
      };
      x.send(file);
    });
  }

  // The file's version now, for a new question after a refusal.
  async function currentOf(share, path, name) {
    try {
      const data = await G.api('GET', readPath({ op: 'stat', share, path: joinPath(path, name) }));
      const e = data && data.entry;
      return e && e.kind !== 'dir' ? { name, kind: 'file', size: Number(e.size) || 0, mtime: Number(e.mtime) || 0, version: typeof e.version === 'string' ? e.version : '' } : null;
    } catch (e) {
      return null;
    }
  }

  function drawProgress(file, index, count, loaded, total) {
    const pct = total ? Math.floor((100 * loaded) / total) : 0;
    const bar = progressBox.querySelector('progress');
    const text = progressBox.querySelector('.files-progress-text');
    text.textContent = t('files.progress', { name: file.name, n: index + 1, count, pct, done: formatSize(loaded), size: formatSize(total || file.size) });
    bar.value = pct;
  }

  async function uploadChosen() {
    const files = Array.from(picker.files || []);
    picker.value = '';
    if (!files.length || uploading || atRoot()) return;
    const share = loc.share;
    const path = loc.path;
    uploading = { xhr: null, cancelled: false };
    const bar = G.el('progress', { max: '100', value: '0', 'aria-label': t('files.uploading') });
    progressBox.replaceChildren(
      G.el('span', { class: 'files-progress-text', 'aria-live': 'polite' }),
      bar,
      G.el('button', { type: 'button', class: 'btn small', 'data-key': 'gw.cancel', text: t('gw.cancel'), onclick: () => {
          uploading.cancelled = true;
          if (uploading.xhr) uploading.xhr.abort();
        } }),
    );
    progressBox.hidden = false;
    msg.clear();
    const taken = new Set(entries.map((e) => e.name.toLowerCase()));
    const byName = new Map(entries.map((e) => [e.name, e]));
    const decisions = {};
    const done = [];
    const failed = [];
    for (let i = 0; i < files.length && !uploading.cancelled; i++) {
      const f = files[i];
      const left = files.length - i - 1;
      let name = f.name;
      let base = null;
      let problem = byName.has(name) ? 'exists' : '';
      let current = byName.get(name) || null;
      let attempts = 0;
      let outcome = '';
      let keeping = false; // a kept copy's name was taken: the next one, unasked
      while (!outcome && !uploading.cancelled) {
        if (keeping) {
          name = keepBothName(name, taken);
          keeping = false;
        } else if (problem) {
          let choice = decisions[problem];
          if (!choice) {
            const a = await root.QueltAsk.choose(t(problem === 'changed' ? 'files.askChanged' : 'files.askExists', { name }), {
              title: t('files.conflictTitle'),
              confirmLabel: t('files.replace'),
              confirmValue: 'replace',
              altLabel: t('files.keepBoth'),
              altValue: 'keep',
              cancelLabel: t('files.skip'),
              cancelValue: 'skip',
              allLabel: left ? t('files.applyAll', { n: left }) : '',
            });
            choice = a.choice || 'skip';
            if (a.all) decisions[problem] = choice;
          }
          if (choice === 'skip') {
            outcome = 'skipped';
            break;
          }
          if (choice === 'replace') base = current;
          else {
            name = keepBothName(name, taken);
            base = null;
          }
        }
        try {
          drawProgress(f, i, files.length, 0, f.size);
          await uploadOne(f, share, path, name, base, (l, tot) => drawProgress(f, i, files.length, l, tot));
          outcome = 'done';
        } catch (e) {
          const conflicting = e.status === 412 || (e.status === 409 && e.word === 'exists');
          if (!conflicting) {
            if (e.word !== 'cancelled') failed.push({ name: f.name, reason: errorText(e) });
            outcome = 'failed';
            break;
          }
          attempts++;
          if (tooManyAttempts(attempts)) {
            failed.push({ name: f.name, reason: t('files.err.tooManyAttempts') });
            outcome = 'failed';
            break;
          }
          taken.add(name.toLowerCase());
          if (!base && name !== f.name) {
            keeping = true;
            continue;
          }
          // What we meant to replace, or to add as new, is not what the
          // share has now: ask again with the file's present version.
          current = await currentOf(share, path, name);
          problem = current ? 'changed' : '';
          base = null;
        }
      }
      if (outcome === 'done') {
        done.push(name);
        taken.add(name.toLowerCase());
      }
    }
    const cancelled = uploading.cancelled;
    uploading = null;
    progressBox.hidden = true;
    progressBox.replaceChildren();
    if (share === loc.share && path === loc.path) await load();
    const parts = [];
    if (done.length) parts.push(t('files.uploaded', { n: done.length }));
    if (cancelled) parts.push(t('files.cancelled'));
    for (const x of failed) parts.push(t('files.notUploaded', { name: x.name, reason: x.reason }));
    if (parts.length) msg.show(parts.join(' '), failed.length ? 'error' : 'info');
    if (done.length) focusName(done[done.length - 1]);
  }

  const strings = {
    en: {
      'files.title': 'Files',
      'files.shares': 'Shares',
      'files.share': 'Shared folder',
      'files.location': 'Location',
      'files.search': 'Filter this folder',
      'files.searchShares': 'Filter shares',
      'files.upload': 'Upload',
      'files.uploading': 'Upload in progress',
      'files.newFolder': 'New folder',
      'files.newFolderName': 'Name of the new folder',
      'files.folder': 'Folder',
      'files.file': 'File',
      'files.recycle': 'Recycle bin',
      'files.recycleHint': 'Deleted files of this share',
      'files.noShares': 'There are no shared folders for this account.',
      'files.emptyFolder': 'This folder is empty.',
      'files.truncated': 'The appliance listed only part of this folder.',
      'files.detailsOf': 'Details of {name}',
      'files.downloadName': 'Download {name}',
      'files.download': 'Download',
      'files.open': 'Open',
      'files.rename': 'Rename',
      'files.renameTo': 'New name for “{name}”',
      'files.renamed': 'Renamed to “{name}”.',
      'files.made': 'Folder “{name}” made.',
      'files.deleted': '“{name}” deleted.',
      'files.recycled': '“{name}” moved to the recycle bin.',
      'files.confirmDelete': 'Delete “{name}”?',
      'files.confirmRecycle': 'Move “{name}” to the recycle bin?',
      'files.confirmPurge': 'Delete “{name}” for good? It is in the recycle bin.',
      'files.kind': 'Kind',
      'files.size': 'Size',
      'files.modified': 'Modified',
      'files.place': 'Place',
      'files.permissions': 'Permissions',
      'files.permission': 'Permission',
      'files.owner': 'Owner: {name}',
      'files.group': 'group',
      'files.allow': 'Allow',
      'files.deny': 'Deny',
      'files.yes': 'yes',
      'files.no': 'no',
      'files.noPermissions': 'The appliance lists no permissions here.',
      'files.perm.full': 'Full control',
      'files.perm.modify': 'Modify',
      'files.perm.readExecute': 'Read and execute',
      'files.perm.read': 'Read',
      'files.perm.write': 'Write',
      'files.conflictTitle': 'The name is taken',
      'files.askExists': '“{name}” is already in this folder.',
      'files.askChanged': '“{name}” changed on the share since this folder was listed.',
      'files.replace': 'Replace',
      'files.keepBoth': 'Keep both',
      'files.skip': 'Cancel',
      'files.applyAll': 'Do the same for the other files with this problem ({n} left)',
      'files.progress': '{name} ({n} of {count}): {pct}%, {done} of {size}',
      'files.uploaded': '{n} uploaded.',
      'files.cancelled': 'Upload cancelled.',
      'files.notUploaded': '“{name}” was not uploaded: {reason}',
      'files.err.invalid': 'The share does not accept this name.',
      'files.err.exists': 'Something with that name is already there.',
      'files.err.notEmpty': 'The folder is not empty.',
      'files.err.noSpace': 'The share is full.',
      'files.err.busy': 'The file is open elsewhere; try again later.',
      'files.err.denied': 'You may not change this.',
      'files.err.notFound': 'It is no longer on the share.',
      'files.err.conflict': 'The file changed on the share meanwhile.',
      'files.err.unsupported': 'The share does not support this.',
      'files.err.io': 'The share could not do this.',
      'files.err.tooManyAttempts': 'the name kept changing on the share.',
      'files.err.badAnswer': 'The appliance gave an answer that cannot be read.',
    },
    it: {
      'files.title': 'File',
      'files.shares': 'Condivisioni',
      'files.share': 'Cartella condivisa',
      'files.location': 'Posizione',
      'files.search': 'Filtra questa cartella',
      'files.searchShares': 'Filtra le condivisioni',
      'files.upload': 'Carica',
      'files.uploading': 'Caricamento in corso',
      'files.newFolder': 'Nuova cartella',
      'files.newFolderName': 'Nome della nuova cartella',
      'files.folder': 'Cartella',
      'files.file': 'File',
      'files.recycle': 'Cestino',
      'files.recycleHint': 'File eliminati di questa condivisione',
      'files.noShares': 'Non ci sono cartelle condivise per questo account.',
      'files.emptyFolder': 'Questa cartella è vuota.',
      'files.truncated': 'L’appliance ha elencato solo una parte di questa cartella.',
      'files.detailsOf': 'Dettagli di {name}',
      'files.downloadName': 'Scarica {name}',
      'files.download': 'Scarica',
      'files.open': 'Apri',
      'files.rename': 'Rinomina',
      'files.renameTo': 'Nuovo nome per «{name}»',
      'files.renamed': 'Rinominato in «{name}».',
      'files.made': 'Cartella «{name}» creata.',
      'files.deleted': '«{name}» eliminato.',
      'files.recycled': '«{name}» spostato nel cestino.',
      'files.confirmDelete': 'Eliminare «{name}»?',
      'files.confirmRecycle': 'Spostare «{name}» nel cestino?',
      'files.confirmPurge': 'Eliminare «{name}» definitivamente? È nel cestino.',
      'files.kind': 'Tipo',
      'files.size': 'Dimensione',
      'files.modified': 'Modificato',
      'files.place': 'Posizione',
      'files.permissions': 'Autorizzazioni',
      'files.permission': 'Autorizzazione',
      'files.owner': 'Proprietario: {name}',
      'files.group': 'gruppo',
      'files.allow': 'Consenti',
      'files.deny': 'Nega',
      'files.yes': 'sì',
      'files.no': 'no',
      'files.noPermissions': 'L’appliance non elenca autorizzazioni qui.',
      'files.perm.full': 'Controllo completo',
      'files.perm.modify': 'Modifica',
      'files.perm.readExecute': 'Lettura ed esecuzione',
      'files.perm.read': 'Lettura',
      'files.perm.write': 'Scrittura',
      'files.conflictTitle': 'Il nome è già usato',
      'files.askExists': '«{name}» è già in questa cartella.',
      'files.askChanged': '«{name}» è cambiato sulla condivisione da quando la cartella è stata elencata.',
      'files.replace': 'Sostituisci',
      'files.keepBoth': 'Mantieni entrambi',
      'files.skip': 'Annulla',
      'files.applyAll': 'Fai lo stesso per gli altri file con questo problema (ne restano {n})',
      'files.progress': '{name} ({n} di {count}): {pct}%, {done} di {size}',
      'files.uploaded': '{n} caricati.',
      'files.cancelled': 'Caricamento annullato.',
      'files.notUploaded': '«{name}» non è stato caricato: {reason}',
      'files.err.invalid': 'La condivisione non accetta questo nome.',
      'files.err.exists': 'C’è già qualcosa con quel nome.',
      'files.err.notEmpty': 'La cartella non è vuota.',
      'files.err.noSpace': 'La condivisione è piena.',
      'files.err.busy': 'Il file è aperto altrove; riprova più tardi.',
      'files.err.denied': 'Non puoi modificarlo.',
      'files.err.notFound': 'Non è più sulla condivisione.',
      'files.err.conflict': 'Il file è cambiato sulla condivisione nel frattempo.',
      'files.err.unsupported': 'La condivisione non lo consente.',
      'files.err.io': 'La condivisione non è riuscita a farlo.',
      'files.err.tooManyAttempts': 'il nome continuava a cambiare sulla condivisione.',
      'files.err.badAnswer': 'L’appliance ha dato una risposta illeggibile.',
    },
  };

  return Object.assign({}, rules, {
    strings,
    init() {
      G = root.QueltGroupware;
      build();
    },
    open() {
      build();
      if (loaded) {
        draw(true);
        return Promise.resolve();
      }
      if (!loading) loading = load().finally(() => (loading = null));
      return loading;
    },
    close() {
      closeDetail(false);
    },
    refresh() {
      return load();
    },
    inDetail: () => !!detail || !atRoot(),
    popOne() {
      if (detail) closeDetail(true);
      else up();
    },
    retranslate() {
      if (!rootEl) return;
      G.retranslate(rootEl);
      drawHead();
      draw(true);
    },
  });
});
