// The vault (Cofra): the folder tree, the transport that opens sealed
// answers, and the state the entry and administration panes share. The
// transport key lives only in this page's memory and is never exported;
// opened secrets go to the screen or the clipboard, never to storage or the
// console.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(root);
  else root.QueltVaultUI = factory(root);
})(typeof self !== 'undefined' ? self : this, function (root) {
  'use strict';

  // ---- pure rules ---------------------------------------------------------------
  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

  function base64Encode(bytes, url) {
    let out = '';
    for (let i = 0; i < bytes.length; i += 3) {
      const n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
      out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63];
      out += i + 1 < bytes.length ? B64[(n >> 6) & 63] : url ? '' : '=';
      out += i + 2 < bytes.length ? B64[n & 63] : url ? '' : '=';
    }
    return url ? out.replace(/\+/g, '-').replace(/\//g, '_') : out;
  }
  // Either alphabet, padded or not; anything else is refused.
  function base64Decode(text) {
    const s = String(text == null ? '' : text).replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
    if (!/^[A-Za-z0-9+/]*$/.test(s) || s.length % 4 === 1) throw new Error('sealOpen');
    const out = new Uint8Array(Math.floor((s.length * 3) / 4));
    let o = 0;
    for (let i = 0; i < s.length; i += 4) {
      const n = (B64.indexOf(s[i]) << 18) | (B64.indexOf(s[i + 1]) << 12) | ((i + 2 < s.length ? B64.indexOf(s[i + 2]) : 0) << 6) | (i + 3 < s.length ? B64.indexOf(s[i + 3]) : 0);
      out[o++] = (n >> 16) & 255;
      if (i + 2 < s.length) out[o++] = (n >> 8) & 255;
      if (i + 3 < s.length) out[o++] = n & 255;
    }
    return out;
  }

  // The public half as the appliance wants it: "p256." + unpadded URL-safe
  // Base64 of the 65-byte uncompressed point.
  function pointForm(point) {
    const p = point instanceof Uint8Array ? point : new Uint8Array(point);
    if (p.length !== 65 || p[0] !== 4) throw new Error('not an uncompressed P-256 point');
    return 'p256.' + base64Encode(p, true);
  }

  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const utf8 = (s) => new TextEncoder().encode(s);

  // The page's transport key: an ECDH P-256 pair whose private half cannot be
  // exported; without ECDH or HKDF, 32 random bytes as 64 hex digits.
  async function makeTransportKey(crypto, label) {
    const subtle = crypto && crypto.subtle;
    if (subtle && label) {
      try {
        const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
        const hkdf = await subtle.importKey('raw', new Uint8Array(32), 'HKDF', false, ['deriveBits']);
        if (hkdf) {
          const point = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
          return { kind: 'p256', privateKey: pair.privateKey, point, label: utf8(label), text: pointForm(point) };
        }
      } catch (e) {
        // falls through to the older form
      }
    }
    const raw = new Uint8Array(32);
    crypto.getRandomValues(raw);
    return { kind: 'hex', text: hex(raw) };
  }

  async function openV2(subtle, key, box) {
    const eph = box.slice(1, 66);
    const iv = box.slice(66, 78);
    const peer = await subtle.importKey('raw', eph, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
    const secret = await subtle.deriveBits({ name: 'ECDH', public: peer }, key.privateKey, 256);
    const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
    const info = new Uint8Array(key.label.length + key.point.length);
    info.set(key.label);
    info.set(key.point, key.label.length);
    const aes = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: eph, info }, ikm, { name: 'AES-GCM', length: 256 }, false, ['decrypt']);
    return subtle.decrypt({ name: 'AES-GCM', iv }, aes, box.slice(78));
  }
  async function openV1(subtle, keyText, box) {
    const digest = await subtle.digest('SHA-256', utf8(keyText));
    const aes = await subtle.importKey('raw', digest, { name: 'AES-GCM' }, false, ['decrypt']);
    return subtle.decrypt({ name: 'AES-GCM', iv: box.slice(0, 12) }, aes, box.slice(12));
  }

  // Opens a sealed answer (Base64) for the transport key. With a key pair, a
  // value that does not open as version 2 is tried as version 1 under the
  // key's text (appliances of the older transport). Any failure is the one
  // word "sealOpen": nothing about the value is kept or shown.
  async function openSealed(crypto, key, sealed) {
    const subtle = crypto && crypto.subtle;
    if (!subtle || !key) throw new Error('sealOpen');
    const box = base64Decode(sealed);
    let plain = null;
    if (key.kind === 'p256' && box.length >= 1 + 65 + 12 + 16 && box[0] === 2) {
      plain = await openV2(subtle, key, box).catch(() => null);
    }
    if (plain === null && box.length >= 28) plain = await openV1(subtle, key.text, box).catch(() => null);
    if (plain === null) throw new Error('sealOpen');
    try {
      return new TextDecoder('utf-8', { fatal: true }).decode(plain);
    } catch (e) {
      throw new Error('sealOpen');
    }
  }

  const isOwner = (owner, username) => String(owner || '').trim().toLowerCase() === String(username || '').trim().toLowerCase() && String(username || '').trim() !== '';

  // The tree: a root labelled "Cofra", folders under their parents sorted by
  // name, records of a folder that is not visible at the root, parent loops
  // cut. A query keeps matching records and the folders on their way.
  function buildTree(folders, records, query, fold) {
    const f = fold || ((s) => String(s || '').toLowerCase());
    const byName = (a, b) => String(a.name || '').localeCompare(String(b.name || ''), undefined, { sensitivity: 'base' }) || String(a.id).localeCompare(String(b.id));
    const top = { id: '', name: 'Cofra', root: true, folder: null, folders: [], records: [] };
    const nodes = new Map();
    for (const x of folders || []) if (x && x.id !== undefined && x.id !== '' && !nodes.has(String(x.id))) nodes.set(String(x.id), { id: String(x.id), name: x.name, folder: x, folders: [], records: [] });
    const parentOf = (n) => {
      const p = n.folder.parentId;
      return p !== undefined && p !== null && p !== '' && nodes.has(String(p)) && String(p) !== n.id ? nodes.get(String(p)) : top;
    };
    for (const n of nodes.values()) parentOf(n).folders.push(n);
    // Whatever the root cannot reach hangs in a loop: the first of it (by
    // name) moves to the root, then the rest is reachable through it.
    const seen = new Set();
    const mark = (n) => {
      seen.add(n);
      for (const c of n.folders) if (!seen.has(c)) mark(c);
    };
    mark(top);
    for (;;) {
      const lost = [...nodes.values()].filter((n) => !seen.has(n)).sort(byName);
      if (!lost.length) break;
      const cut = lost[0];
      const p = parentOf(cut);
      p.folders.splice(p.folders.indexOf(cut), 1);
      top.folders.push(cut);
      mark(cut);
    }
    for (const r of records || []) {
      if (!r || r.id === undefined) continue;
      const n = r.folderId !== undefined && r.folderId !== null && nodes.has(String(r.folderId)) ? nodes.get(String(r.folderId)) : top;
      n.records.push(r);
    }
    const q = f(String(query || '').trim());
    const matches = (r) => !q || [r.name, r.url, r.login, r.notes].some((v) => f(v).includes(q));
    const prune = (n) => {
      const out = { id: n.id, name: n.name, root: !!n.root, folder: n.folder, records: n.records.filter(matches).sort(byName), folders: [] };
      for (const c of n.folders.slice().sort(byName)) {
        const k = prune(c);
        if (k) out.folders.push(k);
      }
      return !q || n.root || out.records.length || out.folders.length ? out : null;
    };
    return prune(top);
  }

  // The rows to draw: depth-first, folders before records, the children of
  // a folder only when it is open (or a query is set).
  function treeRows(tree, isOpen, all) {
    const rows = [];
    const walk = (n, depth) => {
      rows.push({ kind: 'folder', node: n, depth });
      if (!all && !n.root && !isOpen(n.id)) return;
      for (const c of n.folders) walk(c, depth + 1);
      for (const r of n.records) rows.push({ kind: 'record', record: r, depth: depth + 1 });
    };
    walk(tree, 0);
    return rows;
  }

  // An answer of "/api/cofra/op" in the phase expected, or the refusal to
  // show: the first validation key, else the answer's message, as the
  // dictionary word (the caller translates it).
  function refusal(answer, expected) {
    if (answer && typeof answer === 'object' && answer.phase === expected) return null;
    const a = answer && typeof answer === 'object' ? answer : {};
    const errors = a.errors && typeof a.errors === 'object' ? a.errors : null;
    const first = errors ? Object.keys(errors)[0] : '';
    return { key: first || '', word: first ? String(errors[first] || '') : '', message: typeof a.message === 'string' ? a.message : '' };
  }

  const may = (item, what) => !!(item && item.permissions && item.permissions[what] === true);

  const rules = { base64Encode, base64Decode, pointForm, makeTransportKey, openSealed, isOwner, buildTree, treeRows, refusal, may };
  if (typeof document === 'undefined') return rules;

  // ---- page state -----------------------------------------------------------------
  let G;
  let transport = null;
  let transportPromise = null;
  let snapshot = null;
  const openFolders = new Set(['']);
  const timing = { clipboardMs: 30000, idleMs: 30000 };
  const SEALED_OPS = new Set(['reveal', 'otp', 'history', 'generate']);

  const t = (k, v) => G.t(k, v);
  const label = () => (root.QueltVaultTransport && root.QueltVaultTransport.label) || '';

  function transportKey() {
    if (transport) return Promise.resolve(transport);
    if (!transportPromise) {
      transportPromise = makeTransportKey(root.crypto, label()).then((k) => (transport = k));
      transportPromise.catch(() => (transportPromise = null));
    }
    return transportPromise;
  }

  // The text for a refusal or a failed request.
  function refusalText(r) {
    for (const w of [r.key, r.word, r.message]) {
      if (!w) continue;
      const k = 'vault.err.' + w;
      if (t(k) !== k) return t(k);
      const g = 'gw.err.' + w;
      if (t(g) !== g) return t(g);
    }
    return r.message || r.word || t('vault.err.refused');
  }
  function errorText(e) {
    if (e && e.vaultText) return e.vaultText;
    if (e && e.message === 'sealOpen') return t('vault.err.sealOpen');
    if (e && e.body && typeof e.body === 'object' && e.body.phase) return refusalText(refusal(e.body, ''));
    const k = 'vault.err.' + String((e && e.message) || '');
    if (t(k) !== k) return t(k);
    return G.errorText(e);
  }

  // One vault operation, answered in the phase expected, or thrown with the
  // translated refusal. Operations that can return a secret carry the key.
  async function op(name, body, expected) {
    const payload = Object.assign({ op: name }, body || {});
    if (SEALED_OPS.has(name)) payload.transportKey = (await transportKey()).text;
    const answer = await G.api('POST', '/api/cofra/op', payload);
    const r = refusal(answer, expected || 'ok');
    if (r) throw Object.assign(new Error('refused'), { vaultText: refusalText(r) });
    return answer;
  }
  async function open(sealed) {
    return openSealed(root.crypto, await transportKey(), sealed);
  }

  // ---- clipboard ------------------------------------------------------------------
  // A copied value is overwritten after a while. When the clipboard can be
  // read and holds something else by then, that is left alone.
  let clipTimer = 0;
  let clipValue = null;
  async function copy(text) {
    await navigator.clipboard.writeText(text);
    clipValue = text;
    clearTimeout(clipTimer);
    clipTimer = setTimeout(wipeClipboard, timing.clipboardMs);
  }
  async function wipeClipboard() {
    clipTimer = 0;
    if (clipValue === null) return;
    let now = null;
    try {
      now = await navigator.clipboard.readText();
    } catch (e) {
      now = null;
    }
    if (now !== null && now !== clipValue) {
      clipValue = null;
      return;
    }
    try {
      await navigator.clipboard.writeText('');
      clipValue = null;
    } catch (e) {
      // Not focused: try again as soon as the page is.
      root.addEventListener('focus', () => wipeClipboard(), { once: true });
    }
  }

  // ---- idle panes -----------------------------------------------------------------
  // An open pane with nothing typed into it closes after a while without
  // activity. `pane.typed` is set by the pane's own inputs.
  const ACTIVITY = ['pointerdown', 'pointermove', 'touchstart', 'keydown', 'input', 'wheel', 'scroll', 'focusin'];
  let idle = null;
  function watchIdle(pane, close) {
    stopIdle();
    const state = { pane, close, timer: 0 };
    const arm = () => {
      clearTimeout(state.timer);
      state.timer = setTimeout(() => {
        if (idle !== state) return;
        if (pane.typed || !pane.isConnected) return arm();
        stopIdle();
        close();
      }, timing.idleMs);
    };
    state.arm = arm;
    for (const ev of ACTIVITY) document.addEventListener(ev, arm, { capture: true, passive: true });
    idle = state;
    arm();
  }
  function stopIdle() {
    if (!idle) return;
    clearTimeout(idle.timer);
    for (const ev of ACTIVITY) document.removeEventListener(ev, idle.arm, { capture: true, passive: true });
    idle = null;
  }
  // Marks a pane as typed into when one of its inputs changes.
  function trackTyping(pane) {
    pane.typed = false;
    pane.addEventListener('input', (e) => {
      if (e.target && e.target.matches && e.target.matches('input:not([type=checkbox]), textarea')) pane.typed = true;
    });
  }

  // ---- drawing -----------------------------------------------------------------------
  let rootEl;
  let listPane;
  let detailPane;
  let msg;
  let search;
  let treeEl;
  let newEntry;
  let newFolder;
  let loader;
  let detailOn = false;

  function build() {
    rootEl = document.getElementById('vault-root');
    if (!rootEl || listPane) return;
    msg = G.messageLine();
    search = G.el('input', { type: 'search', class: 'gw-search', 'data-placeholder': 'vault.search', placeholder: t('vault.search'), 'aria-label': t('vault.search'), 'data-label': 'vault.search', autocomplete: 'off', oninput: () => drawTree() });
    newEntry = G.el('button', { type: 'button', class: 'btn primary gw-new vault-new', 'data-key': 'vault.newEntry', text: t('vault.newEntry'), onclick: () => openRecord(null, '') });
    newFolder = G.el('button', { type: 'button', class: 'btn vault-new-folder', 'data-key': 'vault.newFolder', text: t('vault.newFolder'), onclick: () => openFolder(null, '') });
    treeEl = G.el('div', { class: 'vault-tree', role: 'list', 'aria-label': t('vault.title'), 'data-label': 'vault.title' });
    treeEl.addEventListener('keydown', treeKeys);
    listPane = G.el('div', { class: 'gw-pane gw-list-pane' }, G.paneHead('vault.title', { actions: [G.iconButton('i-refresh', 'gw.refresh', () => reload()), newFolder, newEntry] }), G.el('div', { class: 'gw-toolbar' }, search), msg.element, treeEl);
    detailPane = G.el('div', { class: 'gw-pane gw-detail-pane vault-detail', hidden: true });
    rootEl.append(listPane, detailPane);
    loader = G.sectionLoader(listPane, msg, load, () => !!snapshot);
    transportKey().catch(() => {});
  }

  async function load() {
    const s = await G.api('GET', '/api/cofra/snapshot');
    if (!s || typeof s !== 'object') throw new Error('badAnswer');
    snapshot = s;
    drawTree();
  }
  const reload = () => loader.refresh();

  // The appliance's own word on the vault, kept apart from other notices.
  let availability = '';
  function available() {
    if (!snapshot) return false;
    const word = snapshot.addcConfigured === false ? 'vault.noDomain' : snapshot.configured === false ? 'vault.unavailable' : '';
    if (word) msg.show(t(word), 'info');
    else if (availability && msg.element.textContent === t(availability)) msg.clear();
    availability = word;
    return !word;
  }

  function drawTree() {
    if (!treeEl) return;
    if (!available()) {
      treeEl.replaceChildren();
      newEntry.hidden = newFolder.hidden = true;
      return;
    }
    const ops = snapshot.folderOps || {};
    newFolder.hidden = ops.create === false;
    newEntry.hidden = false;
    const q = search.value.trim();
    const tree = buildTree(snapshot.folders, snapshot.records, q, G.fold);
    const rows = treeRows(tree, (id) => openFolders.has(id), !!q);
    const focusedKey = document.activeElement && treeEl.contains(document.activeElement) ? document.activeElement.dataset.row : '';
    treeEl.replaceChildren(...rows.map(drawRow));
    if (rows.length === 1 && !tree.records.length && q) treeEl.append(G.el('p', { class: 'muted vault-none', role: 'listitem', text: t('vault.noMatch') }));
    const back = focusedKey && treeEl.querySelector('[data-row="' + CSS.escape(focusedKey) + '"]');
    if (back) back.focus();
  }

  function drawRow(row) {
    const pad = { style: '--depth:' + row.depth };
    if (row.kind === 'folder') {
      const n = row.node;
      const isOpen = n.root || openFolders.has(n.id) || !!search.value.trim();
      const main = G.el(
        'button',
        { type: 'button', class: 'vault-row vault-folder' + (n.root ? ' vault-root' : ''), 'aria-expanded': n.root ? null : String(isOpen), 'data-row': 'f:' + n.id, 'data-folder': n.id, draggable: n.root ? null : 'true', onclick: () => toggle(n) },
        G.el('span', { class: 'vault-caret', 'aria-hidden': 'true', text: n.root ? '' : isOpen ? '▾' : '▸' }),
        G.icon(n.root ? 'i-vault' : 'i-files'),
        G.el('span', { class: 'vault-name', text: n.root ? t('vault.root') : n.name || '—' }),
      );
      const more = n.root ? null : G.el('button', { type: 'button', class: 'icon-btn small vault-more', title: t('vault.folderDetails', { name: n.name }), 'aria-label': t('vault.folderDetails', { name: n.name }), onclick: () => openFolder(n.folder, n.folder.parentId || '') }, G.icon('i-gear'));
      const wrap = G.el('div', Object.assign({ class: 'vault-line', role: 'listitem' }, pad), main, more);
      dropTarget(wrap, n.id);
      if (!n.root) dragSource(main, { folder: n.folder });
      return wrap;
    }
    const r = row.record;
    const main = G.el(
      'button',
      { type: 'button', class: 'vault-row vault-record', 'data-row': 'r:' + r.id, 'data-record': r.id, draggable: may(r, 'update') ? 'true' : null, onclick: () => openRecord(r, r.folderId || '') },
      G.icon('i-key'),
      G.el('span', { class: 'vault-row-text' }, G.el('span', { class: 'vault-name', text: r.name || '—' }), G.el('span', { class: 'vault-sub', text: r.login || r.url || '' })),
      r.hasOtp ? G.el('span', { class: 'vault-badge', text: t('vault.otpBadge') }) : null,
    );
    if (may(r, 'update')) dragSource(main, { record: r });
    return G.el('div', Object.assign({ class: 'vault-line', role: 'listitem' }, pad), main);
  }

  function toggle(n) {
    if (n.root || search.value.trim()) return;
    if (openFolders.has(n.id)) openFolders.delete(n.id);
    else openFolders.add(n.id);
    drawTree();
  }

  // Arrow keys move along the rows; Right opens a folder, Left closes it.
  function treeKeys(e) {
    const rows = [...treeEl.querySelectorAll('.vault-row')];
    const i = rows.indexOf(document.activeElement);
    if (i < 0) return;
    const row = rows[i];
    let next = -1;
    if (e.key === 'ArrowDown') next = Math.min(rows.length - 1, i + 1);
    else if (e.key === 'ArrowUp') next = Math.max(0, i - 1);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = rows.length - 1;
    else if ((e.key === 'ArrowRight' || e.key === 'ArrowLeft') && row.dataset.folder) {
      const id = row.dataset.folder;
      if (!id || search.value.trim()) return;
      if (e.key === 'ArrowRight' === openFolders.has(id)) return;
      e.preventDefault();
      if (e.key === 'ArrowRight') openFolders.add(id);
      else openFolders.delete(id);
      drawTree();
      return;
    }
    if (next < 0) return;
    e.preventDefault();
    rows[next].focus();
  }

  // ---- drag moves ---------------------------------------------------------------------
  // Moving an entry sends its fields with empty secrets, so no secret passes
  // through the page.
  let dragged = null;
  function dragSource(node, what) {
    node.addEventListener('dragstart', (e) => {
      dragged = what;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', what.record ? what.record.name || '' : what.folder.name || '');
    });
    node.addEventListener('dragend', () => (dragged = null));
  }
  function dropTarget(node, folderId) {
    node.addEventListener('dragover', (e) => {
      if (!dragged) return;
      e.preventDefault();
      node.classList.add('vault-drop');
    });
    node.addEventListener('dragleave', () => node.classList.remove('vault-drop'));
    node.addEventListener('drop', (e) => {
      e.preventDefault();
      node.classList.remove('vault-drop');
      const what = dragged;
      dragged = null;
      if (what) move(what, folderId);
    });
  }
  const moveBody = (r, folderId) => ({ id: r.id, name: r.name || '', url: r.url || '', login: r.login || '', notes: r.notes || '', folderId, secret: '', otpSecret: '' });
  async function move(what, folderId) {
    try {
      if (what.record) {
        if ((what.record.folderId || '') === folderId) return;
        await op('update', moveBody(what.record, folderId));
        if (folderId) openFolders.add(folderId);
      } else {
        if (what.folder.id === folderId || (what.folder.parentId || '') === folderId) return;
        await op('moveFolder', { id: what.folder.id, parentId: folderId });
      }
      await reload();
      msg.show(t('vault.moved'), 'info');
    } catch (e) {
      msg.show(errorText(e));
    }
  }

  // ---- panes --------------------------------------------------------------------------
  // Shows a detail pane over the list; it closes itself when left idle.
  function showPane(head, ...children) {
    build();
    const body = G.el('div', { class: 'vault-pane' }, head, ...children);
    trackTyping(body);
    G.showDetail(listPane, detailPane, body);
    detailOn = true;
    watchIdle(body, () => popOne());
    return body;
  }
  function popOne() {
    if (!detailOn) return;
    detailOn = false;
    stopIdle();
    call(root.QueltVaultRecord, 'closed');
    G.hideDetail(listPane, detailPane);
    drawTree();
    // Keyboard users land on the row they opened.
    const row = (returnTo && treeEl.querySelector('[data-row="' + CSS.escape(returnTo) + '"]')) || treeEl.querySelector('.vault-row');
    if (row && !listPane.contains(document.activeElement)) row.focus();
  }
  function call(mod, name, ...args) {
    return mod && typeof mod[name] === 'function' ? mod[name](...args) : undefined;
  }
  let returnTo = '';
  function openRecord(record, folderId) {
    build();
    returnTo = record ? 'r:' + record.id : '';
    return call(root.QueltVaultRecord, 'open', record, folderId);
  }
  function openFolder(folder, parentId) {
    build();
    returnTo = folder ? 'f:' + folder.id : '';
    return call(root.QueltVaultAdmin, 'openFolder', folder, parentId);
  }

  // The folders as choices for a select: indented names under the root.
  function folderChoices(exceptId) {
    const out = [{ id: '', name: t('vault.root'), depth: 0 }];
    if (!snapshot) return out;
    const tree = buildTree(snapshot.folders, [], '', G.fold);
    const walk = (n, depth) => {
      for (const c of n.folders) {
        if (c.id === exceptId) continue;
        out.push({ id: c.id, name: c.name, depth, folder: c.folder });
        walk(c, depth + 1);
      }
    };
    walk(tree, 1);
    return out;
  }
  function folderSelect(chosen, exceptId, canUse) {
    const select = G.el('select', { class: 'gw-select vault-folder-select' });
    for (const c of folderChoices(exceptId)) {
      const usable = !canUse || canUse(c);
      select.append(G.el('option', { value: c.id, text: '\u00a0\u00a0'.repeat(Math.max(0, c.depth - 1)) + (c.depth ? c.name : t('vault.root')), disabled: !usable && c.id !== chosen }));
    }
    select.value = chosen || '';
    return select;
  }

  const strings = {
    en: {
      'vault.title': 'Vault',
      'vault.root': 'Cofra',
      'vault.search': 'Search entries',
      'vault.newEntry': 'New entry',
      'vault.newFolder': 'New folder',
      'vault.noMatch': 'No entry matches.',
      'vault.noDomain': 'The vault needs the appliance to be joined to a domain; it is not.',
      'vault.unavailable': 'The vault is not available on the appliance.',
      'vault.folderDetails': 'Folder {name}',
      'vault.otpBadge': 'OTP',
      'vault.moved': 'Moved.',
      'vault.saved': 'Saved.',
      'vault.deleted': 'Deleted.',
      'vault.entry': 'Entry',
      'vault.name': 'Name',
      'vault.url': 'Address',
      'vault.login': 'User name',
      'vault.password': 'Password',
      'vault.newPassword': 'New password',
      'vault.keepPassword': 'Leave empty to keep the stored password',
      'vault.notes': 'Notes',
      'vault.folder': 'Folder',
      'vault.show': 'Show',
      'vault.hide': 'Hide',
      'vault.copy': 'Copy',
      'vault.copyLogin': 'Copy the user name',
      'vault.copyPassword': 'Copy the password',
      'vault.copied': 'Copied. The clipboard is cleared in 30 seconds.',
      'vault.generate': 'Generate',
      'vault.showTyped': 'Show what is typed',
      'vault.otp': 'One-time code',
      'vault.otpSecret': 'One-time code secret',
      'vault.otpKeep': 'Leave empty to keep the stored secret',
      'vault.otpSeconds': '{n} s left',
      'vault.otpRemove': 'Remove the one-time code',
      'vault.otpConfirmRemove': 'Remove the one-time code of "{name}"?',
      'vault.otpRemoved': 'The one-time code was removed.',
      'vault.scan': 'Scan a QR code',
      'vault.scanStop': 'Stop scanning',
      'vault.scanPicture': 'Read a picture',
      'vault.scanning': 'Hold the QR code in front of the camera.',
      'vault.scanned': 'The secret was read from the QR code. Save to keep it.',
      'vault.scanNotOtp': 'This QR code is not a one-time code set-up (otpauth://).',
      'vault.scanNothing': 'No QR code was found in the picture.',
      'vault.noCamera': 'The camera cannot be used: {reason}',
      'vault.noReader': 'The QR reader could not be loaded; try again.',
      'vault.camera': 'Camera',
      'vault.history': 'History',
      'vault.historyOf': 'History of {name}',
      'vault.historyEmpty': 'No earlier passwords.',
      'vault.changedBy': '{when}, by {who}',
      'vault.permissions': 'Permissions',
      'vault.permissionsOf': 'Permissions of {name}',
      'vault.permNone': 'Nobody else has rights here.',
      'vault.permOwnerOnly': 'Only the owner, {owner}, may change the permissions.',
      'vault.permRead': 'Read',
      'vault.permUpdate': 'Change',
      'vault.permCreate': 'Create',
      'vault.permDelete': 'Delete',
      'vault.permAdd': 'Add',
      'vault.permRemove': 'Remove',
      'vault.permWho': 'Who',
      'vault.permKind': 'Kind',
      'vault.permUser': 'User',
      'vault.permGroup': 'Group',
      'vault.permSaved': 'Permissions saved.',
      'vault.owner': 'Owner: {owner}',
      'vault.readOnly': 'You may read this entry but not change it.',
      'vault.folderName': 'Folder name',
      'vault.parent': 'Inside',
      'vault.newFolderTitle': 'New folder',
      'vault.folderTitle': 'Folder',
      'vault.confirmDelete': 'Delete "{name}"?',
      'vault.err.sealOpen': 'The appliance sent a secret this window cannot open. Nothing was shown; try again.',
      'vault.err.refused': 'The vault refused the request.',
      'vault.err.name': 'The entry needs a name.',
      'vault.err.folderName': 'The folder needs a name.',
      'vault.err.required': 'A required field is empty.',
      'vault.err.notFound': 'It is no longer in the vault.',
      'vault.err.forbidden': 'You may not do this here.',
      'vault.err.notEmpty': 'The folder is not empty.',
      'vault.err.loop': 'A folder cannot move inside itself.',
      'vault.err.otpSecret': 'The one-time code secret is not valid (Base32 or an otpauth:// address).',
      'vault.err.noOtp': 'This entry has no one-time code.',
      'vault.err.transportKey': 'The appliance refused this window’s transport key.',
      'vault.err.principal': 'Choose a user or a group.',
      'vault.err.badAnswer': 'The vault gave an answer that cannot be read.',
    },
    it: {
      'vault.title': 'Cassaforte',
      'vault.root': 'Cofra',
      'vault.search': 'Cerca voci',
      'vault.newEntry': 'Nuova voce',
      'vault.newFolder': 'Nuova cartella',
      'vault.noMatch': 'Nessuna voce corrisponde.',
      'vault.noDomain': 'La cassaforte richiede che l’appliance sia unita a un dominio; non lo è.',
      'vault.unavailable': 'La cassaforte non è disponibile sull’appliance.',
      'vault.folderDetails': 'Cartella {name}',
      'vault.otpBadge': 'OTP',
      'vault.moved': 'Spostato.',
      'vault.saved': 'Salvato.',
      'vault.deleted': 'Eliminato.',
      'vault.entry': 'Voce',
      'vault.name': 'Nome',
      'vault.url': 'Indirizzo',
      'vault.login': 'Nome utente',
      'vault.password': 'Password',
      'vault.newPassword': 'Nuova password',
      'vault.keepPassword': 'Lascia vuoto per mantenere la password salvata',
      'vault.notes': 'Note',
      'vault.folder': 'Cartella',
      'vault.show': 'Mostra',
      'vault.hide': 'Nascondi',
      'vault.copy': 'Copia',
      'vault.copyLogin': 'Copia il nome utente',
      'vault.copyPassword': 'Copia la password',
      'vault.copied': 'Copiato. Gli appunti vengono svuotati fra 30 secondi.',
      'vault.generate': 'Genera',
      'vault.showTyped': 'Mostra ciò che è scritto',
      'vault.otp': 'Codice monouso',
      'vault.otpSecret': 'Segreto del codice monouso',
      'vault.otpKeep': 'Lascia vuoto per mantenere il segreto salvato',
      'vault.otpSeconds': 'ancora {n} s',
      'vault.otpRemove': 'Rimuovi il codice monouso',
      'vault.otpConfirmRemove': 'Rimuovere il codice monouso di «{name}»?',
      'vault.otpRemoved': 'Il codice monouso è stato rimosso.',
      'vault.scan': 'Leggi un codice QR',
      'vault.scanStop': 'Interrompi la lettura',
      'vault.scanPicture': 'Leggi un’immagine',
      'vault.scanning': 'Inquadra il codice QR con la fotocamera.',
      'vault.scanned': 'Il segreto è stato letto dal codice QR. Salva per conservarlo.',
      'vault.scanNotOtp': 'Questo codice QR non configura un codice monouso (otpauth://).',
      'vault.scanNothing': 'Nell’immagine non c’è un codice QR.',
      'vault.noCamera': 'La fotocamera non si può usare: {reason}',
      'vault.noReader': 'Il lettore di codici QR non si è caricato; riprova.',
      'vault.camera': 'Fotocamera',
      'vault.history': 'Cronologia',
      'vault.historyOf': 'Cronologia di {name}',
      'vault.historyEmpty': 'Nessuna password precedente.',
      'vault.changedBy': '{when}, da {who}',
      'vault.permissions': 'Permessi',
      'vault.permissionsOf': 'Permessi di {name}',
      'vault.permNone': 'Nessun altro ha diritti qui.',
      'vault.permOwnerOnly': 'Solo il proprietario, {owner}, può cambiare i permessi.',
      'vault.permRead': 'Lettura',
      'vault.permUpdate': 'Modifica',
      'vault.permCreate': 'Creazione',
      'vault.permDelete': 'Eliminazione',
      'vault.permAdd': 'Aggiungi',
      'vault.permRemove': 'Rimuovi',
      'vault.permWho': 'Chi',
      'vault.permKind': 'Tipo',
      'vault.permUser': 'Utente',
      'vault.permGroup': 'Gruppo',
      'vault.permSaved': 'Permessi salvati.',
      'vault.owner': 'Proprietario: {owner}',
      'vault.readOnly': 'Puoi leggere questa voce ma non modificarla.',
      'vault.folderName': 'Nome della cartella',
      'vault.parent': 'Dentro',
      'vault.newFolderTitle': 'Nuova cartella',
      'vault.folderTitle': 'Cartella',
      'vault.confirmDelete': 'Eliminare «{name}»?',
      'vault.err.sealOpen': 'L’appliance ha inviato un segreto che questa finestra non riesce ad aprire. Non è stato mostrato nulla; riprova.',
      'vault.err.refused': 'La cassaforte ha rifiutato la richiesta.',
      'vault.err.name': 'La voce deve avere un nome.',
      'vault.err.folderName': 'La cartella deve avere un nome.',
      'vault.err.required': 'Un campo obbligatorio è vuoto.',
      'vault.err.notFound': 'Non è più nella cassaforte.',
      'vault.err.forbidden': 'Qui non ti è permesso.',
      'vault.err.notEmpty': 'La cartella non è vuota.',
      'vault.err.loop': 'Una cartella non può spostarsi dentro sé stessa.',
      'vault.err.otpSecret': 'Il segreto del codice monouso non è valido (Base32 o un indirizzo otpauth://).',
      'vault.err.noOtp': 'Questa voce non ha un codice monouso.',
      'vault.err.transportKey': 'L’appliance ha rifiutato la chiave di trasporto di questa finestra.',
      'vault.err.principal': 'Scegli un utente o un gruppo.',
      'vault.err.badAnswer': 'La cassaforte ha dato una risposta illeggibile.',
    },
  };

  // Deletes a folder or an entry once the user confirms, then closes its pane.
  async function removeConfirmed(opName, item, line) {
    if (!(await root.QueltAsk.confirm(t('vault.confirmDelete', { name: item.name }), { danger: true, confirmLabel: t('gw.delete') }))) return;
    try {
      await op(opName, { id: item.id });
      popOne();
      await reload();
      if (msg) msg.show(t('vault.deleted'), 'info');
    } catch (e) {
      line.show(errorText(e));
    }
  }

  // What the entry and administration panes share.
  const shared = {
    removeConfirmed,
    op,
    open,
    copy,
    errorText,
    showPane,
    popOne,
    reload,
    folderSelect,
    may,
    snapshot: () => snapshot,
    username: () => (snapshot && snapshot.username) || '',
    isMine: (item) => !!item && isOwner(item.owner, snapshot && snapshot.username),
    folderById: (id) => (snapshot && (snapshot.folders || []).find((f) => String(f.id) === String(id))) || null,
    canCreateIn: (folderId) => !folderId || may(shared.folderById(folderId), 'create') || shared.isMine(shared.folderById(folderId)),
    G: () => G,
  };

  return Object.assign({}, rules, {
    strings,
    shared,
    init() {
      G = root.QueltGroupware;
      build();
    },
    open() {
      build();
      return loader.ensure();
    },
    close() {
      popOne();
    },
    refresh: () => (build(), reload()),
    // A notice in the list's message line (after a pane closed).
    message(text) {
      if (msg) msg.show(text, 'info');
    },
    inDetail: () => detailOn,
    popOne,
    retranslate() {
      if (!rootEl) return;
      G.retranslate(rootEl);
      drawTree();
      call(root.QueltVaultRecord, 'retranslate');
    },
    // Test hook: shorter delays for the clipboard and idle panes.
    configure(o) {
      if (o && Number(o.clipboardMs) > 0) timing.clipboardMs = Number(o.clipboardMs);
      if (o && Number(o.idleMs) > 0) timing.idleMs = Number(o.idleMs);
    },
  });
});
