// One vault entry: its form, the revealed password, the one-time code and
// the QR reader that sets one up. Secrets are fetched sealed, opened for the
// screen or the clipboard, and dropped with the pane.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(root);
  else root.QueltVaultRecord = factory(root);
})(typeof self !== 'undefined' ? self : this, function (root) {
  'use strict';

  // ---- pure rules ---------------------------------------------------------------
  // The secret of an "otpauth://" address, in upper case without spaces;
  // null for anything else.
  function otpSecretOf(text) {
    const s = String(text || '').trim();
    if (!/^otpauth:\/\//i.test(s)) return null;
    let url;
    try {
      url = new URL(s);
    } catch (e) {
      return null;
    }
    const secret = (url.searchParams.get('secret') || '').replace(/[\s=]/g, '').toUpperCase();
    return /^[A-Z2-7]+$/.test(secret) ? secret : null;
  }

  // The size to shrink a frame or a picture to: its longer side at most `max`.
  function fitWithin(width, height, max) {
    const w = Math.max(0, Number(width) || 0);
    const h = Math.max(0, Number(height) || 0);
    const scale = Math.min(1, max / Math.max(w, h, 1));
    return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
  }

  // The fields a save sends; an empty secret keeps the stored one.
  function saveBody(record, form) {
    const s = (k) => String(form[k] == null ? '' : form[k]);
    const body = { name: s('name').trim(), url: s('url').trim(), login: s('login'), notes: s('notes'), folderId: s('folderId'), secret: s('secret'), otpSecret: s('otpSecret').replace(/\s/g, '') };
    if (record) body.id = record.id;
    return body;
  }

  const rules = { otpSecretOf, fitWithin, saveBody, FRAME_MAX: 640, PICTURE_MAX: 2048, SCAN_MS: 200 };
  if (typeof document === 'undefined') return rules;

  // ---- page --------------------------------------------------------------------------
  const V = () => root.QueltVaultUI.shared;
  const G = () => V().G();
  const t = (k, v) => G().t(k, v);
  let current = null; // { record, line, otpTimer, scan }
  let seq = 0;
  const idOf = (n) => (n.id = 'vault-f-' + ++seq);

  function open(record, folderId) {
    closed();
    const g = G();
    const isNew = !record;
    const canEdit = isNew || V().may(record, 'update');
    const line = g.messageLine();
    const name = g.el('input', { type: 'text', value: record ? record.name || '' : '', maxlength: '500', autocomplete: 'off', spellcheck: 'false', required: true });
    const url = g.el('input', { type: 'text', value: record ? record.url || '' : '', inputmode: 'url', autocomplete: 'off', spellcheck: 'false' });
    const login = g.el('input', { type: 'text', value: record ? record.login || '' : '', autocomplete: 'off', spellcheck: 'false' });
    const notes = g.el('textarea', { class: 'gw-input', rows: '3', text: record ? record.notes || '' : '' });
    const secret = g.el('input', { type: 'password', class: 'vault-secret-input', autocomplete: 'new-password', spellcheck: 'false' });
    const otpSecret = g.el('input', { type: 'password', class: 'vault-otp-input', autocomplete: 'off', spellcheck: 'false' });
    const folder = V().folderSelect(folderId || '', null, (c) => !c.id || V().canCreateIn(c.id));
    const v = { record, line, otpTimer: 0, scan: null, otpSecret };
    current = v;

    // The stored password, shown only on request.
    let passwordRow = null;
    if (record && record.hasSecret) {
      const shown = g.el('span', { class: 'vault-revealed', 'aria-live': 'polite', text: '••••••••' });
      const showBtn = g.el('button', { type: 'button', class: 'btn small vault-reveal', text: t('vault.show'), 'aria-pressed': 'false' });
      showBtn.addEventListener('click', async () => {
        if (showBtn.getAttribute('aria-pressed') === 'true') {
          shown.textContent = '••••••••';
          showBtn.textContent = t('vault.show');
          showBtn.setAttribute('aria-pressed', 'false');
          return;
        }
        try {
          const value = await reveal(record);
          if (current !== v) return;
          shown.textContent = value;
          showBtn.textContent = t('vault.hide');
          showBtn.setAttribute('aria-pressed', 'true');
        } catch (e) {
          line.show(V().errorText(e));
        }
      });
      const copyBtn = g.el('button', { type: 'button', class: 'btn small vault-copy-password', 'data-key': 'vault.copy', text: t('vault.copy'), 'aria-label': t('vault.copyPassword'), onclick: () => copyFrom(() => reveal(record)) });
      passwordRow = g.el('div', { class: 'field gw-field vault-stored' }, g.el('span', { class: 'vault-label', 'data-key': 'vault.password', text: t('vault.password') }), g.el('div', { class: 'vault-inline' }, shown, showBtn, copyBtn));
    }

    const generate = g.el('button', { type: 'button', class: 'btn small vault-generate', 'data-key': 'vault.generate', text: t('vault.generate'), onclick: async () => {
        try {
          const a = await V().op('generate', {}, 'generated');
          const value = a.value ? await V().open(a.value) : String(a.password || '');
          if (current !== v) return;
          secret.value = value;
          secret.type = 'text';
          pane.typed = true;
        } catch (e) {
          line.show(V().errorText(e));
        }
      } });
    const showTyped = g.el('button', { type: 'button', class: 'btn small', 'data-key': 'vault.show', text: t('vault.show'), 'aria-label': t('vault.showTyped'), onclick: () => (secret.type = secret.type === 'password' ? 'text' : 'password') });

    // The one-time code of a stored entry, renewed while the pane is open.
    let otpRow = null;
    if (record && record.hasOtp) {
      const code = g.el('span', { class: 'vault-otp-code', 'aria-live': 'polite', text: '······' });
      const left = g.el('span', { class: 'vault-otp-left muted' });
      const copyCode = g.el('button', { type: 'button', class: 'btn small vault-copy-otp', 'data-key': 'vault.copy', text: t('vault.copy'), onclick: () => copyFrom(() => Promise.resolve(code.dataset.code || '')) });
      const remove = canEdit ? g.el('button', { type: 'button', class: 'btn small danger vault-otp-remove', 'data-key': 'vault.otpRemove', text: t('vault.otpRemove'), onclick: async () => {
            if (!(await root.QueltAsk.confirm(t('vault.otpConfirmRemove', { name: record.name }), { danger: true, confirmLabel: t('vault.otpRemove') }))) return;
            try {
              await V().op('otpRemove', { id: record.id });
              V().popOne();
              await V().reload();
            } catch (e) {
              line.show(V().errorText(e));
            }
          } }) : null;
      otpRow = g.el('div', { class: 'field gw-field vault-otp' }, g.el('span', { class: 'vault-label', 'data-key': 'vault.otp', text: t('vault.otp') }), g.el('div', { class: 'vault-inline' }, code, left, copyCode, remove));
      const tick = async () => {
        if (current !== v) return;
        try {
          const a = await V().op('otp', { id: record.id }, 'otp');
          const value = await V().open(a.value);
          if (current !== v) return;
          code.textContent = value.replace(/^(\d{3})(\d{3})$/, '$1 $2');
          code.dataset.code = value;
          let n = Math.max(1, Number(a.remaining) || Number(a.period) || 30);
          left.textContent = t('vault.otpSeconds', { n });
          const count = () => {
            if (current !== v) return;
            n -= 1;
            if (n <= 0) return tick();
            left.textContent = t('vault.otpSeconds', { n });
            v.otpTimer = setTimeout(count, 1000);
          };
          v.otpTimer = setTimeout(count, 1000);
        } catch (e) {
          code.textContent = '······';
          delete code.dataset.code;
          line.show(V().errorText(e));
        }
      };
      tick();
    }

    const scanArea = g.el('div', { class: 'vault-scan', hidden: true });
    const scanBtn = g.el('button', { type: 'button', class: 'btn small vault-scan-btn', text: t('vault.scan'), onclick: () => (v.scan ? stopScan() : startScan(v, scanArea, scanBtn)) });
    const picture = g.el('input', { type: 'file', accept: 'image/*', class: 'sr-only', tabindex: '-1', 'aria-hidden': 'true', onchange: () => readPicture(v, picture) });
    const pictureBtn = g.el('button', { type: 'button', class: 'btn small vault-picture-btn', 'data-key': 'vault.scanPicture', text: t('vault.scanPicture'), onclick: () => picture.click() });

    const actions = g.formActions({
      onDelete: record && V().may(record, 'delete') ? () => V().removeConfirmed('remove', record, line) : null,
      onReload: () => {},
    });
    const admin = record
      ? [
          g.el('button', { type: 'button', class: 'btn small vault-history', 'data-key': 'vault.history', text: t('vault.history'), onclick: () => root.QueltVaultAdmin.openHistory(record, () => open(record, record.folderId || '')) }),
          V().isMine(record) || V().may(record, 'update') ? g.el('button', { type: 'button', class: 'btn small vault-permissions', 'data-key': 'vault.permissions', text: t('vault.permissions'), onclick: () => root.QueltVaultAdmin.openPermissions('record', record, () => open(record, record.folderId || '')) }) : null,
        ]
      : null;
    const form = g.el(
      'form',
      { class: 'gw-form vault-form', novalidate: true },
      g.field('vault.name', name),
      g.field('vault.url', url),
      g.el('div', { class: 'field gw-field' }, g.el('label', { for: idOf(login), 'data-key': 'vault.login', text: t('vault.login') }), g.el('div', { class: 'vault-inline' }, login, record ? g.el('button', { type: 'button', class: 'btn small vault-copy-login', 'data-key': 'vault.copy', text: t('vault.copy'), 'aria-label': t('vault.copyLogin'), onclick: () => copyFrom(() => Promise.resolve(login.value)) }) : null)),
      passwordRow,
      canEdit ? g.el('div', { class: 'field gw-field' }, g.el('label', { for: idOf(secret), text: t(isNew ? 'vault.password' : 'vault.newPassword') }), g.el('div', { class: 'vault-inline' }, secret, showTyped, generate), isNew ? null : g.el('p', { class: 'note', 'data-key': 'vault.keepPassword', text: t('vault.keepPassword') })) : null,
      otpRow,
      canEdit ? g.el('div', { class: 'field gw-field' }, g.el('label', { for: idOf(otpSecret), 'data-key': 'vault.otpSecret', text: t('vault.otpSecret') }), g.el('div', { class: 'vault-inline' }, otpSecret, scanBtn, pictureBtn, picture), record && record.hasOtp ? g.el('p', { class: 'note', 'data-key': 'vault.otpKeep', text: t('vault.otpKeep') }) : null, scanArea) : null,
      g.field('vault.notes', notes),
      g.field('vault.folder', folder),
      record ? g.el('p', { class: 'muted vault-owner', text: t('vault.owner', { owner: record.owner || '—' }) }) : null,
      admin ? g.el('div', { class: 'vault-admin-row' }, admin) : null,
      line.element,
      canEdit || (record && V().may(record, 'delete')) ? actions.row : null,
    );
    form.busy = false;
    form.actions = actions;
    form.msg = line;
    if (!canEdit) {
      for (const n of [name, url, login, notes, folder]) n.disabled = true;
      actions.save.hidden = true;
      line.show(t('vault.readOnly'), 'info');
    }
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!canEdit) return;
      const body = saveBody(record, { name: name.value, url: url.value, login: login.value, notes: notes.value, folderId: folder.value, secret: secret.value, otpSecret: otpSecret.value });
      if (!body.name) return line.show(t('vault.err.name'));
      const ok = await g.write(form, async () => {
        try {
          await V().op(record ? 'update' : 'create', body);
        } catch (err) {
          throw new Error(V().errorText(err));
        }
      });
      if (!ok) return;
      V().popOne();
      await V().reload();
      root.QueltVaultUI.message(t('vault.saved'));
    });
    const head = g.paneHead('', { title: record ? record.name || '—' : t('vault.newEntry'), onBack: () => V().popOne() });
    const pane = V().showPane(head, form);
    name.focus();
    return Promise.resolve(true);
  }

  async function reveal(record) {
    const a = await V().op('reveal', { id: record.id, field: 'secret' }, 'revealed');
    return V().open(a.value);
  }

  async function copyFrom(get) {
    const v = current;
    try {
      const value = await get();
      if (!value) return;
      await V().copy(value);
      if (current === v) v.line.show(t('vault.copied'), 'info');
    } catch (e) {
      if (current === v) v.line.show(V().errorText(e));
    }
  }


  // ---- QR reader ------------------------------------------------------------------
  // jsQR comes from the page's own files the first time a scan is asked
  // for; a failed load is tried again at the next press.
  let readerPromise = null;
  function reader() {
    const found = () => {
      const g = root.jsQR;
      return typeof g === 'function' ? g : g && typeof g.default === 'function' ? g.default : null;
    };
    if (found()) return Promise.resolve(found());
    if (!readerPromise) {
      readerPromise = new Promise((resolve, reject) => {
        const s = document.createElement('script');
        s.src = 'vendor/jsqr/jsQR.js';
        s.onload = () => (found() ? resolve(found()) : (s.remove(), reject(new Error('noReader'))));
        s.onerror = () => (s.remove(), reject(new Error('noReader')));
        document.head.append(s);
      });
      readerPromise.catch(() => (readerPromise = null));
    }
    return readerPromise;
  }

  // Reads one image: true when it held a one-time code set-up.
  function decode(v, decoder, source, width, height, max) {
    const size = fitWithin(width, height, max);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(source, 0, 0, size.width, size.height);
    const image = ctx.getImageData(0, 0, size.width, size.height);
    const found = decoder(image.data, size.width, size.height, { inversionAttempts: 'attemptBoth' });
    if (!found) return null;
    const secret = otpSecretOf(found.data);
    if (!secret) {
      v.line.show(t('vault.scanNotOtp'));
      return false;
    }
    v.otpSecret.value = secret;
    v.otpSecret.dispatchEvent(new Event('input', { bubbles: true }));
    v.line.show(t('vault.scanned'), 'info');
    return true;
  }

  async function startScan(v, area, button) {
    v.line.clear();
    let decoder;
    try {
      decoder = await reader();
    } catch (e) {
      return v.line.show(t('vault.noReader'));
    }
    if (current !== v) return;
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false });
    } catch (e) {
      return v.line.show(t('vault.noCamera', { reason: (e && (e.message || e.name)) || '' }));
    }
    if (current !== v) return stream.getTracks().forEach((tr) => tr.stop());
    const video = G().el('video', { class: 'vault-video', muted: true, playsinline: true, 'aria-label': t('vault.camera') });
    video.muted = true;
    video.srcObject = stream;
    area.replaceChildren(G().el('p', { class: 'muted', 'data-key': 'vault.scanning', text: t('vault.scanning') }), video);
    area.hidden = false;
    button.textContent = t('vault.scanStop');
    v.scan = { stream, timer: 0, area, button };
    video.play().catch(() => {});
    v.scan.timer = setInterval(() => {
      if (!v.scan || !video.videoWidth) return;
      if (decode(v, decoder, video, video.videoWidth, video.videoHeight, rules.FRAME_MAX) === true) stopScan();
    }, rules.SCAN_MS);
  }

  async function readPicture(v, input) {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    v.line.clear();
    try {
      const decoder = await reader();
      const bitmap = await createImageBitmap(file);
      const r = decode(v, decoder, bitmap, bitmap.width, bitmap.height, rules.PICTURE_MAX);
      bitmap.close();
      if (r === null) v.line.show(t('vault.scanNothing'));
    } catch (e) {
      v.line.show(e && e.message === 'noReader' ? t('vault.noReader') : t('vault.scanNothing'));
    }
  }

  function stopScan() {
    const v = current;
    if (!v || !v.scan) return;
    clearInterval(v.scan.timer);
    for (const tr of v.scan.stream.getTracks()) tr.stop();
    v.scan.area.replaceChildren();
    v.scan.area.hidden = true;
    v.scan.button.textContent = t('vault.scan');
    v.scan = null;
  }

  // The pane went away: timers stop, the camera is let go.
  function closed() {
    const v = current;
    if (!v) return;
    stopScan();
    clearTimeout(v.otpTimer);
    current = null;
  }

  return Object.assign({}, rules, { open, closed, stopScan, retranslate() {} });
});
