// The shell's controller: boot, the status poll, the VPN view, the hub,
// Settings, navigation, language and the banner. Loaded last; every section
// module before it has only registered itself on the window object.
(function () {
  'use strict';
  const core = window.QueltShellCore;
  const body = document.body;
  const $ = (id) => document.getElementById(id);

  // ---- page state -------------------------------------------------------------
  const params = new URLSearchParams(location.search);
  const token = params.get('token') || '';
  let lastConfig = null;
  let lastStatus = null;
  let lastState = '';
  let lang = 'en';
  let envFault = '';
  let entitlementsKnown = false;
  let lastFeatures = null;
  let heldTarget = null;
  const soleView = core.soleViewOf(location.hash);
  const viewReturn = {};
  let settingsReturn = 'home';
  let restoredTrust = { corvel: null, pbx: null };
  let openers = {};
  let firstStatusSeen = false;
  let firstFeaturesSeen = false;
  let setupOffered = false;
  let ssoAutoStarted = false;
  let refreshing = false;
  let saving = false;

  // Section modules, by view name.
  const SECTIONS = {
    contacts: 'QueltContactsUI',
    calendar: 'QueltCalendarUI',
    notes: 'QueltNotesUI',
    tasks: 'QueltTasksUI',
    vault: 'QueltVaultUI',
    chat: 'QueltChatUI',
    files: 'QueltFilesUI',
  };
  const section = (view) => (SECTIONS[view] ? window[SECTIONS[view]] || null : null);
  const phoneUI = () => window.QueltPhoneUI || null;

  function safe(fn, ...args) {
    if (typeof fn !== 'function') return undefined;
    try {
      return fn(...args);
    } catch (e) {
      console.error(e);
      return undefined;
    }
  }
  function call(obj, name, ...args) {
    return obj && typeof obj[name] === 'function' ? safe(obj[name].bind(obj), ...args) : undefined;
  }

  // ---- dictionary -------------------------------------------------------------
  const dict = { en: Object.assign({}, window.QueltShellStrings.en), it: Object.assign({}, window.QueltShellStrings.it) };
  function mergeStrings(mod) {
    if (!mod || !mod.strings) return;
    for (const l of ['en', 'it']) if (mod.strings[l]) Object.assign(dict[l], mod.strings[l]);
  }
  function t(key, vars) {
    return core.translate(dict, lang, key, vars);
  }
  // A text that names the operating system's machinery: empty until the
  // configuration has said which system this is.
  function tp(key, vars) {
    const platform = lastConfig && lastConfig.platform;
    if (!platform) return '';
    const full = key + '.' + platform;
    if (Object.prototype.hasOwnProperty.call(dict[lang], full)) return t(full, vars);
    return t(key + '.linux', vars);
  }

  // ---- requests ---------------------------------------------------------------
  function requestError(status, data) {
    const gw = window.QueltGroupware;
    if (gw && typeof gw.requestError === 'function') {
      const e = safe(gw.requestError.bind(gw), status, data);
      if (e instanceof Error) return e;
    }
    const msg = data && typeof data.error === 'string' && data.error ? data.error : 'error ' + status;
    const err = new Error(msg);
    err.status = status;
    err.body = data;
    return err;
  }

  async function api(method, path, payload) {
    const opts = {
      method,
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      cache: 'no-store',
      credentials: 'same-origin',
    };
    if (payload !== undefined) opts.body = JSON.stringify(payload);
    let res;
    try {
      res = await fetch(path, opts);
    } catch (e) {
      const err = new Error(t('err.network'));
      err.status = 0;
      throw err;
    }
    const text = await res.text().catch(() => '');
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = null;
      }
    }
    if (!res.ok) throw requestError(res.status, data);
    return data;
  }

  // ---- banner -----------------------------------------------------------------
  let bannerTimer = 0;
  let bannerKind = '';
  let bannerIsFault = false;
  function banner(kind, text) {
    if (!['info', 'warn', 'error'].includes(kind)) kind = 'info';
    clearTimeout(bannerTimer);
    bannerTimer = 0;
    if (!text) return clearBanner();
    showBanner(kind, String(text), false);
    if (kind === 'info') bannerTimer = setTimeout(clearBanner, 10000);
  }
  function showBanner(kind, text, isFault) {
    const b = $('banner');
    bannerKind = kind;
    bannerIsFault = isFault;
    b.dataset.kind = kind;
    b.querySelector('use').setAttribute('href', kind === 'info' ? '#i-info' : '#i-warn');
    $('banner-text').textContent = text;
    b.setAttribute('role', kind === 'info' ? 'status' : 'alert');
    $('banner-close').hidden = isFault;
    b.hidden = false;
  }
  // Clearing falls back to the standing environment fault.
  function clearBanner() {
    clearTimeout(bannerTimer);
    bannerTimer = 0;
    const fault = envFaultText();
    if (fault) return showBanner('warn', fault, true);
    bannerKind = '';
    bannerIsFault = false;
    $('banner').hidden = true;
    $('banner-text').textContent = '';
  }
  function envFaultText() {
    if (!envFault) return '';
    if (envFault === 'err.noService') return t('err.noService');
    if (envFault === 'err.noKeyring') return keyringFault(lastConfig && lastConfig.keyringProblem);
    return tp(envFault);
  }
  function keyringFault(reason) {
    const text = tp('err.noKeyring');
    return reason && text ? t('err.noKeyringReason', { text, reason }) : text;
  }
  // Recomputes the fault from the configuration; shown when no other message
  // stands, and refreshed (language, new configuration) when it is showing.
  function raiseEnvFault() {
    envFault = core.environmentFault(lastConfig);
    if (!bannerKind || bannerIsFault) clearBanner();
  }

  // ---- translation of the page ------------------------------------------------
  function translatePage() {
    document.documentElement.lang = lang;
    for (const n of document.querySelectorAll('[data-i18n]')) n.textContent = t(n.dataset.i18n);
    for (const n of document.querySelectorAll('[data-i18n-placeholder]')) n.placeholder = t(n.dataset.i18nPlaceholder);
    for (const n of document.querySelectorAll('[data-i18n-title]')) {
      const s = t(n.dataset.i18nTitle);
      n.title = s;
      n.setAttribute('aria-label', s);
    }
    for (const n of document.querySelectorAll('[data-i18n-aria]')) {
      n.setAttribute('aria-label', t(n.dataset.i18nAria, { n: n.dataset.n || '' }));
    }
    $('lang-it').setAttribute('aria-pressed', String(lang === 'it'));
    $('lang-en').setAttribute('aria-pressed', String(lang === 'en'));
    renderTheme();
    renderComputed();
  }
  function renderComputed() {
    $('nav-hint').textContent = t('nav.homeHint');
    renderVersion();
    renderTrustRows();
    renderPasswordHint();
    renderHub();
    renderVpn(lastStatus, false);
    if (bannerIsFault) clearBanner();
  }
  function renderTheme() {
    const th = window.QueltTheme;
    if (!th) return;
    const label = t('theme.label', { mode: t('theme.' + th.mode) });
    const btn = $('btn-theme');
    btn.title = label;
    btn.setAttribute('aria-label', label);
    btn.dataset.mode = th.mode;
  }
  function renderVersion() {
    const c = lastConfig;
    const f = $('footer-version');
    if (!c || !c.version) {
      f.textContent = '';
      return;
    }
    f.textContent = c.updateVersion
      ? t('footer.versionUpdate', { version: c.version, staged: c.updateVersion })
      : t('footer.version', { version: c.version });
  }
  function setLang(next, persist) {
    lang = next === 'it' ? 'it' : 'en';
    if (persist) {
      try {
        localStorage.setItem('quelt.lang', lang);
      } catch (e) {
        /* not stored: lasts for this page */
      }
    }
    translatePage();
    for (const name of Object.keys(SECTIONS)) call(section(name), 'retranslate');
    call(phoneUI(), 'render');
  }
  function initialLang() {
    let stored = '';
    try {
      stored = localStorage.getItem('quelt.lang') || '';
    } catch (e) {
      stored = '';
    }
    if (stored === 'it' || stored === 'en') return stored;
    return String(navigator.language || '').toLowerCase().startsWith('it') ? 'it' : 'en';
  }

  // ---- configuration ----------------------------------------------------------
  function isConfigured() {
    const c = lastConfig;
    return !!(c && c.corvel && c.username && c.hasPassword);
  }
  async function loadConfig() {
    const c = await api('GET', '/api/config');
    if (c && typeof c === 'object') {
      lastConfig = c;
      raiseEnvFault();
      renderComputed();
      setNotifySwitches(c.notifications);
    }
    return lastConfig;
  }

  // ---- VPN render ---------------------------------------------------------------
  function renderVpn(status, transitions) {
    const st = status || null;
    const state = st ? String(st.state || 'disconnected') : 'loading';
    body.dataset.state = state;
    const label = t('ring.' + (['loading', 'disconnected', 'connecting', 'connected', 'error'].includes(state) ? state : 'disconnected'));
    $('ring-label').textContent = label;
    $('ring').setAttribute('aria-label', label + ' — ' + vpnHint(state, st));
    $('vpn-hint').textContent = vpnHint(state, st);
    $('vpn-session').textContent = sessionLine(state, st);
    renderReadout(state, st);
    const tile = document.querySelector('[data-tile="vpn"]');
    tile.setAttribute('aria-label', t('tile.vpnName') + ' — ' + label);
    $('tile-vpn-state').textContent = state === 'loading' ? '' : label;
    if (!transitions) return;
    if (state !== lastState) {
      const previous = lastState;
      // Leaving "error" for "disconnected" keeps the error on screen: a refused
      // connect is followed by the service's plain "disconnected" a second later.
      if (state === 'error') banner('error', (st && st.error) || t('err.interrupted'));
      else if (previous && !(previous === 'error' && state === 'disconnected')) clearBanner();
      lastState = state;
      call(phoneUI(), 'onVpnState', state, previous);
    }
  }
  function vpnHint(state, st) {
    switch (state) {
      case 'loading': return '';
      case 'connecting': return t('hint.connecting');
      case 'connected': return t('hint.disconnect');
      default:
        if (st && st.inUse) return t('hint.inUse');
        return isConfigured() ? t('hint.connect') : t('hint.setup');
    }
  }
  function sessionLine(state, st) {
    switch (state) {
      case 'connecting': return t('session.authenticating');
      case 'connected': {
        let s = t('session.uptime', { time: core.formatUptime(st.uptime) });
        if (st.ip) s += ' · ' + st.ip;
        return s;
      }
      case 'error': return t('session.interrupted');
      default: return '';
    }
  }
  function renderReadout(state, st) {
    if (state === 'connected') {
      const d = core.formatRate(st.downBps, lang);
      const u = core.formatRate(st.upBps, lang);
      $('down-value').textContent = d.value;
      $('down-unit').textContent = d.unit;
      $('up-value').textContent = u.value;
      $('up-unit').textContent = u.unit;
      const ms = core.latencyValue(st.latencyMs);
      $('latency').textContent = ms === null ? t('latency.none') : t('latency.value', { ms });
    } else {
      $('down-value').textContent = '—';
      $('down-unit').textContent = '';
      $('up-value').textContent = '—';
      $('up-unit').textContent = '';
      $('latency').textContent = t('latency.none');
    }
  }

  // ---- refusals -----------------------------------------------------------------
  function refusalText(message) {
    const m = String(message || '');
    const { code } = core.splitCode(m);
    if (m.startsWith('vpnInUse:')) return t('err.vpnInUse');
    if (m.startsWith('serverNotAllowed:')) return t('err.serverNotAllowed');
    if (m.startsWith('noKeyring:') || m === 'noKeyring') return keyringFault('') || m;
    if (code === 'vpnInUse') return t('err.vpnInUse');
    return m;
  }

  // ---- status poll --------------------------------------------------------------
  async function pollOnce() {
    let st = null;
    try {
      st = await api('GET', '/api/status');
    } catch (e) {
      st = null; // a failed poll keeps the last rendering
    }
    if (!firstStatusSeen) {
      firstStatusSeen = true;
      maybeOfferSetup();
    }
    if (!st || typeof st !== 'object') return;
    lastStatus = st;
    renderVpn(st, true);
    const chat = window.QueltChatUI;
    call(chat, 'windowVisible', st.windowVisible !== false);
    if (st.windowVisible === false) call(window.QueltVaultRecord, 'stopScan');
    if (st.open) honourTarget(st.open);
  }
  function startPolling() {
    const tick = async () => {
      await pollOnce();
      setTimeout(tick, 1000);
    };
    tick();
  }

  // ---- ring and code prompt -----------------------------------------------------
  async function pressRing() {
    const state = body.dataset.state;
    if (state === 'connected' || state === 'connecting') {
      try {
        const snap = await api('POST', '/api/disconnect');
        if (snap && typeof snap === 'object') {
          lastStatus = Object.assign({}, lastStatus, snap);
          renderVpn(lastStatus, true);
        }
      } catch (e) {
        banner('error', refusalText(e.message));
      }
      return;
    }
    if (lastStatus && lastStatus.inUse) return banner('info', t('err.vpnInUse'));
    if (!isConfigured()) return openSettings(true, $('ring'));
    openOtp();
  }

  const otpInputs = () => Array.from(document.querySelectorAll('.otp-cell'));
  let otpReturnFocus = null;
  function otpCells() {
    return otpInputs().map((n) => n.value);
  }
  function setOtpCells(cells, focus) {
    const inputs = otpInputs();
    inputs.forEach((n, i) => {
      n.value = cells[i] || '';
      n.classList.toggle('filled', !!n.value);
    });
    if (focus != null && inputs[focus]) {
      inputs[focus].focus();
      inputs[focus].select();
    }
  }
  function otpIsOpen() {
    return !$('otp-overlay').hidden;
  }
  function openOtp() {
    otpReturnFocus = document.activeElement;
    $('otp-warning').hidden = true;
    setOtpCells(core.emptyCells(), null);
    $('otp-overlay').hidden = false;
    otpInputs()[0].focus();
  }
  function closeOtp() {
    if (!otpIsOpen()) return false;
    $('otp-overlay').hidden = true;
    setOtpCells(core.emptyCells(), null);
    const back = otpReturnFocus;
    otpReturnFocus = null;
    if (back && document.contains(back) && typeof back.focus === 'function') back.focus();
    return true;
  }
  function wireOtp() {
    const inputs = otpInputs();
    inputs.forEach((input, index) => {
      input.addEventListener('keydown', (e) => {
        if (e.ctrlKey || e.metaKey || e.altKey) return;
        if (/^[0-9]$/.test(e.key)) {
          e.preventDefault();
          const r = core.otpType(otpCells(), index, e.key);
          setOtpCells(r.cells, r.focus);
          $('otp-warning').hidden = true;
          return;
        }
        if (e.key === 'Backspace') {
          e.preventDefault();
          const r = core.otpBackspace(otpCells(), index);
          setOtpCells(r.cells, r.focus);
          return;
        }
        if (e.key === 'Delete') {
          e.preventDefault();
          const cells = otpCells();
          cells[index] = '';
          setOtpCells(cells, index);
          return;
        }
        const to = core.otpMove(index, e.key);
        if (to !== null) {
          e.preventDefault();
          setOtpCells(otpCells(), to);
          return;
        }
        if (e.key.length === 1) e.preventDefault(); // letters never land in a cell
      });
      // Input that did not come through a key (autofill, on-screen keyboards).
      input.addEventListener('input', () => {
        const cells = otpCells();
        const text = input.value;
        if (text.replace(/\D/g, '').length > 1) {
          const r = core.otpPaste(cells.map((c, i) => (i === index ? '' : c)), index, text);
          setOtpCells(r.cells, r.focus);
        } else {
          const r = core.otpType(cells, index, text);
          setOtpCells(r.cells, r.focus);
        }
      });
      input.addEventListener('paste', (e) => {
        e.preventDefault();
        const text = (e.clipboardData || window.clipboardData).getData('text');
        const r = core.otpPaste(otpCells(), index, text);
        setOtpCells(r.cells, r.focus);
        $('otp-warning').hidden = true;
      });
      input.addEventListener('focus', () => input.select());
    });
    $('otp-form').addEventListener('submit', (e) => {
      e.preventDefault();
      submitOtp();
    });
    $('otp-cancel').addEventListener('click', closeOtp);
    $('otp-overlay').addEventListener('mousedown', (e) => {
      if (e.target === $('otp-overlay')) closeOtp();
    });
  }
  async function submitOtp() {
    const code = core.otpCode(otpCells());
    if (!code) {
      const w = $('otp-warning');
      w.textContent = t('err.otp');
      w.hidden = false;
      otpInputs()[0].focus();
      return;
    }
    closeOtp();
    clearBanner();
    lastStatus = Object.assign({}, lastStatus, { state: 'connecting', error: '' });
    renderVpn(lastStatus, true);
    try {
      const snap = await api('POST', '/api/connect', { otp: code });
      if (snap && typeof snap === 'object') {
        lastStatus = Object.assign({}, lastStatus, snap);
        renderVpn(lastStatus, true);
      }
    } catch (e) {
      lastStatus = Object.assign({}, lastStatus, { state: 'error', error: refusalText(e.message) });
      renderVpn(lastStatus, true);
    }
  }

  // ---- features and the hub ------------------------------------------------------
  function attrs() {
    const a = {};
    for (const k of ['vpn', 'phone', 'phone-avail', 'groupware', 'vault', 'chat', 'drive', 'notes', 'tasks', 'set-up']) {
      a[k] = body.getAttribute('data-' + k) || '';
    }
    return a;
  }
  function modulesPresent() {
    const p = {};
    for (const v of Object.keys(SECTIONS)) p[v] = !!section(v);
    return p;
  }
  function renderHub() {
    const tiles = core.tileStates(attrs(), entitlementsKnown, modulesPresent());
    for (const btn of document.querySelectorAll('.tile')) {
      const on = !!tiles[btn.dataset.tile];
      btn.setAttribute('aria-disabled', String(!on));
      btn.classList.toggle('enabled', on);
    }
    const sentence = entitlementsKnown ? core.hubSentence(tiles, body.dataset.setUp, !!(lastFeatures && lastFeatures.known)) : '';
    const p = $('hub-empty');
    p.textContent = sentence ? t(sentence) : '';
    p.hidden = !sentence;
    $('tiles').classList.toggle('all-off', !!sentence);
  }
  function setAttr(name, value) {
    body.setAttribute('data-' + name, value);
  }

  async function loadFeatures() {
    let f;
    try {
      f = await api('GET', '/api/features');
    } catch (e) {
      f = null;
    }
    if (!f || typeof f !== 'object') f = { vpn: true, phone: true, reason: 'unreachable' };
    lastFeatures = f;
    const known = f.known === true;
    if (!known && ['unreachable', 'rejected', 'serverError'].includes(f.reason)) {
      banner('error', t('home.features.' + f.reason));
    }
    showSso(!known && f.reason === 'signIn');
    if (!known && f.reason === 'signIn' && lastConfig && lastConfig.domain && !ssoAutoStarted) {
      ssoAutoStarted = true;
      startSso();
    }
    $('ad-panel').hidden = !(known && lastConfig && !lastConfig.hasPassword);
    setAttr('set-up', f.reason === 'notConfigured' || f.reason === 'noCredentials' ? '0' : '1');
    setAttr('vpn', f.vpn === false ? '0' : '1');
    setAttr('phone', f.phone === false ? '0' : '1');
    setAttr('groupware', f.groupware === true ? '1' : '0');
    setAttr('vault', f.cofra === true ? '1' : '0');
    setAttr('drive', f.drive === true ? '1' : '0');
    setAttr('notes', f.notes === true ? '1' : '0');
    setAttr('tasks', f.tasks === true ? '1' : '0');
    if (f.groupware === true) call(window.QueltReminders, 'start');
    else call(window.QueltReminders, 'stop');
    const chat = window.QueltChatUI;
    call(chat, 'stop');
    call(chat, 'start');
    const view = currentView();
    if (!core.viewAllowed(view, attrs())) showView('home');
    entitlementsKnown = true;
    renderHub();
    if (!firstFeaturesSeen) {
      firstFeaturesSeen = true;
      if (soleView) openSoleView();
      maybeOfferSetup();
    }
    if (heldTarget) {
      const target = heldTarget;
      heldTarget = null;
      honourTarget(target);
    }
    if (known) onAppliance();
    return f;
  }
  function maybeOfferSetup() {
    if (setupOffered || !firstStatusSeen || !firstFeaturesSeen || soleView) return;
    setupOffered = true;
    if (body.dataset.setUp === '0' && currentView() === 'home') openSettings(true, null);
  }
  function openSoleView() {
    if (core.viewAllowed(soleView, attrs()) && document.getElementById('view-' + soleView)) showView(soleView, null);
    document.documentElement.removeAttribute('data-opening');
  }

  function pressTile(btn) {
    if (btn.getAttribute('aria-disabled') === 'true') return;
    const view = btn.dataset.viewTarget;
    openers[view] = btn;
    showView(view, 'home');
  }

  // ---- views and navigation ------------------------------------------------------
  function currentView() {
    return body.dataset.view || 'home';
  }
  function showView(next, from) {
    const prev = currentView();
    if (!next || next === prev || !document.getElementById('view-' + next)) return;
    if (from && from !== 'home') viewReturn[next] = from;
    else delete viewReturn[next];
    if (prev === 'settings') $('cfg-password').value = '';
    if (SECTIONS[prev]) call(section(prev), 'close');
    body.dataset.view = next;
    if (SECTIONS[next]) call(section(next), 'open');
    if (next === 'phone') call(phoneUI(), 'openPanel');
    if (next === 'home') {
      const opener = openers[prev];
      if (opener && document.contains(opener) && opener.getAttribute('aria-disabled') !== 'true') opener.focus();
      else $('btn-home').focus();
    } else if (next !== 'settings') {
      $('btn-home').focus();
    }
    window.scrollTo(0, 0);
  }
  function overlayUp() {
    return (window.QueltAsk && window.QueltAsk.isOpen()) || otpIsOpen();
  }
  function back() {
    if (window.QueltAsk && window.QueltAsk.isOpen()) return window.QueltAsk.dismiss() !== false;
    if (closeOtp()) return true;
    const view = currentView();
    if (view === 'phone' && call(phoneUI(), 'back') === true) return true;
    if (view === 'settings') {
      closeSettings();
      return true;
    }
    const mod = section(view);
    if (mod && call(mod, 'inDetail') === true) {
      if (typeof mod.popOne === 'function') call(mod, 'popOne');
      else {
        call(mod, 'close');
        call(mod, 'open');
      }
      return true;
    }
    if (view === 'home' || (soleView && view === soleView)) return false;
    showView(viewReturn[view] || 'home', null);
    return true;
  }
  function goHome() {
    if (overlayUp()) return;
    showView('home', null);
  }

  // ---- open targets -------------------------------------------------------------
  function honourTarget(target) {
    if (!target || typeof target !== 'object') return;
    const view = String(target.view || '');
    if (!['chat', 'calendar', 'notes'].includes(view)) return;
    if (!entitlementsKnown) {
      heldTarget = target;
      return;
    }
    if (!core.viewAllowed(view, attrs()) || !section(view)) return;
    if (soleView && view !== soleView) return;
    if (window.QueltAsk) window.QueltAsk.dismiss();
    closeOtp();
    showView(view, null);
    const mod = section(view);
    let r;
    if (view === 'chat') r = call(mod, 'openConversation', target.id);
    else if (view === 'calendar') r = call(mod, 'goTo', target.id, target.at);
    else r = call(mod, 'openNote', target.id);
    if (r && typeof r.catch === 'function') r.catch(() => {});
  }

  // ---- settings -----------------------------------------------------------------
  function hostFor(which) {
    const c = lastConfig || {};
    if (which === 'corvel') return core.authorityOf(c.corvel);
    return core.authorityOf(c.pbxServer || c.pbxSuggest || '');
  }
  function recordText(record) {
    if (!record) return '';
    return core.isPublicRecord(record) ? t('config.certPublic') : core.fingerprintPairs(record);
  }
  function renderTrustRows() {
    const c = lastConfig || {};
    for (const [which, key] of [['corvel', 'corvelCert'], ['pbx', 'pbxCert']]) {
      const n = $('trust-' + which);
      const host = hostFor(which);
      const rec = recordText(c[key]);
      n.textContent = rec ? (host ? host + ': ' : '') + rec : t('trust.none');
      n.classList.toggle('fingerprint', !!rec && !core.isPublicRecord(c[key]));
    }
  }
  function renderPasswordHint() {
    const c = lastConfig;
    const parts = [];
    if (c && c.hasPassword) parts.push(t('config.passwordKeep'));
    const note = tp('config.keyringNote');
    if (note) parts.push(note);
    $('password-hint').textContent = parts.join(' ');
  }
  function setNotifySwitches(n) {
    if (!n || typeof n !== 'object') return;
    if (typeof n.chat === 'boolean') $('sw-notify-chat').checked = n.chat;
    if (typeof n.calendar === 'boolean') $('sw-notify-calendar').checked = n.calendar;
  }
  function fillSettingsRows(c) {
    c = c || {};
    $('row-autostart').hidden = !c.autostartSupported;
    $('sw-autostart').checked = !!c.autostart;
    $('row-debloat').hidden = !c.debloatSupported;
    $('btn-debloat').disabled = !!c.debloatRunning;
    setNotifySwitches(c.notifications);
    $('row-updates').hidden = !(c.platform && c.updates !== false);
  }
  function renderPlaceholders() {
    const c = lastConfig || {};
    const typed = $('cfg-corvel').value;
    const d = typed.trim() ? core.deriveServers(typed) : null;
    $('cfg-vpn').placeholder = d ? d.vpn : c.vpnSuggest || '';
    $('cfg-pbx').placeholder = d ? d.pbx : c.pbxSuggest || '';
  }
  function fillSettingsFields(c) {
    c = c || {};
    $('cfg-corvel').value = c.corvel || '';
    $('cfg-username').value = c.username || '';
    $('cfg-password').value = '';
    $('cfg-vpn').value = c.vpnServer || '';
    $('cfg-pbx').value = c.pbxServer || '';
    $('cfg-cert').value = c.serverCert || '';
    renderPlaceholders();
  }
  function settingsFocus() {
    if (!$('cfg-corvel').value.trim()) return $('cfg-corvel').focus();
    if (!$('cfg-username').value.trim()) return $('cfg-username').focus();
    $('cfg-password').focus();
  }
  async function openSettings(setUp, opener) {
    if (currentView() === 'settings') {
      $('view-settings').dataset.setup = setUp ? '1' : '0';
      $('setup-note').hidden = !setUp;
      return;
    }
    settingsReturn = currentView();
    if (opener) openers.settings = opener;
    fillSettingsFields(lastConfig);
    $('view-settings').dataset.setup = setUp ? '1' : '0';
    $('setup-note').hidden = !setUp;
    $('cfg-advanced').open = false;
    renderTrustRows();
    renderPasswordHint();
    fillSettingsRows(lastConfig);
    $('row-signout').hidden = true;
    $('update-status').textContent = '';
    showView('settings', settingsReturn);
    settingsFocus();
    const before = snapshotFields();
    try {
      await loadConfig();
      // Refresh what the user has not touched meanwhile.
      if (currentView() === 'settings' && sameFields(before, snapshotFields())) {
        fillSettingsFields(lastConfig);
        settingsFocus();
      }
      fillSettingsRows(lastConfig);
      renderTrustRows();
    } catch (e) {
      /* the fields keep the last configuration */
    }
    try {
      const s = await api('GET', '/api/sso');
      if (currentView() === 'settings') $('row-signout').hidden = !(s && s.signedIn === true);
    } catch (e) {
      /* no sign-in endpoint: the row stays hidden */
    }
  }
  function snapshotFields() {
    return ['cfg-corvel', 'cfg-username', 'cfg-password', 'cfg-vpn', 'cfg-pbx', 'cfg-cert'].map((id) => $(id).value);
  }
  function sameFields(a, b) {
    return a.every((v, i) => v === b[i]);
  }
  function closeSettings() {
    if (currentView() !== 'settings') return;
    const to = settingsReturn && settingsReturn !== 'settings' ? settingsReturn : 'home';
    showView(to, null);
    if (to === 'home' && openers.settings && document.contains(openers.settings)) openers.settings.focus();
  }

  async function saveSettings() {
    if (saving) return;
    const corvel = $('cfg-corvel').value.trim();
    const username = $('cfg-username').value.trim();
    const password = $('cfg-password').value;
    if (!corvel || !username) {
      banner('warn', t('err.serverUser'));
      (!corvel ? $('cfg-corvel') : $('cfg-username')).focus();
      return;
    }
    const c = lastConfig || {};
    // A stored password is kept (or carried over to a new username).
    if (!password && !c.hasPassword && !c.domain) {
      banner('warn', t('err.password'));
      $('cfg-password').focus();
      return;
    }
    restoredTrust = {
      corvel: c.corvelCert ? { host: hostFor('corvel'), record: c.corvelCert } : null,
      pbx: c.pbxCert ? { host: hostFor('pbx'), record: c.pbxCert } : null,
    };
    saving = true;
    $('btn-save').disabled = true;
    try {
      const next = await api('POST', '/api/config', {
        corvel,
        username,
        password,
        vpnServer: $('cfg-vpn').value.trim(),
        pbxServer: $('cfg-pbx').value.trim(),
        serverCert: $('cfg-cert').value.trim(),
      });
      if (next && typeof next === 'object') lastConfig = next;
      raiseEnvFault();
      $('cfg-password').value = '';
      closeSettings();
      renderComputed();
      call(phoneUI(), 'reload');
      loadFeatures();
      banner('info', t('ok.saved'));
    } catch (e) {
      const msg = String(e.message || '');
      const { code, detail } = core.splitCode(msg);
      if (code === 'passwordNotStored') {
        try {
          await loadConfig();
        } catch (e2) {
          /* keep what we have */
        }
        banner('error', [t('err.passwordNotStored'), tp('err.passwordNotStored'), detail].filter(Boolean).join(' '));
      } else if (code === 'passwordNotMoved') {
        banner('error', [t('err.passwordNotMoved'), detail].filter(Boolean).join(' '));
      } else {
        banner('error', refusalText(msg));
      }
    } finally {
      saving = false;
      $('btn-save').disabled = false;
    }
  }

  // The certificate notice: a record that appeared since the last reading and
  // is not the one the last save cleared.
  let applianceCheck = null;
  function onAppliance() {
    if (applianceCheck) return applianceCheck;
    const before = lastConfig || {};
    applianceCheck = (async () => {
      let now;
      try {
        now = await loadConfig();
      } catch (e) {
        return;
      }
      if (!now) return;
      const notices = [];
      for (const [which, key] of [['corvel', 'corvelCert'], ['pbx', 'pbxCert']]) {
        if (before[key] || !now[key]) continue;
        const host = hostFor(which);
        const cleared = restoredTrust[which];
        if (cleared && core.sameText(cleared.host, host) && core.sameText(cleared.record, now[key])) {
          restoredTrust[which] = null;
          continue;
        }
        notices.push(t('trust.recorded', { host, record: recordText(now[key]) }));
      }
      if (notices.length) banner('info', notices.join(' '));
    })().finally(() => {
      applianceCheck = null;
    });
    return applianceCheck;
  }

  // ---- other settings actions ------------------------------------------------------
  async function changeAutostart() {
    const sw = $('sw-autostart');
    const wanted = sw.checked;
    try {
      const r = await api('POST', '/api/autostart', { enabled: wanted });
      if (r && typeof r.autostart === 'boolean') sw.checked = r.autostart;
    } catch (e) {
      sw.checked = !wanted;
      banner('error', t('config.settingFailed') + ' ' + e.message);
    }
  }
  async function runDebloat() {
    const ok = await window.QueltAsk.confirm(t('config.debloatConfirm'), { danger: true, confirmLabel: t('config.debloatRun') });
    if (!ok) return;
    const btn = $('btn-debloat');
    btn.disabled = true;
    try {
      await api('POST', '/api/debloat', { lang });
      banner('info', t('config.debloatStarted'));
    } catch (e) {
      btn.disabled = false;
      if (e.message === 'cancelled') banner('warn', t('config.debloatCancelled'));
      else if (e.message === 'running') {
        btn.disabled = true;
        banner('info', t('config.debloatRunning'));
      } else banner('error', e.message);
    }
  }
  async function changeNotify(which) {
    const chat = $('sw-notify-chat');
    const cal = $('sw-notify-calendar');
    const previous = { chat: which === 'chat' ? !chat.checked : chat.checked, calendar: which === 'calendar' ? !cal.checked : cal.checked };
    const payload = which === 'chat' ? { chat: chat.checked } : { calendar: cal.checked };
    try {
      const r = await api('POST', '/api/notifications', payload);
      const stated = r && r.notifications && typeof r.notifications === 'object' ? r.notifications : r;
      setNotifySwitches(stated);
      if (lastConfig && stated) lastConfig.notifications = { chat: chat.checked, calendar: cal.checked };
      call(window.QueltChatUI, 'notifications', chat.checked);
    } catch (e) {
      setNotifySwitches(previous);
      banner('error', t('config.settingFailed') + ' ' + e.message);
    }
  }

  let updateRunning = false;
  async function checkUpdates() {
    if (updateRunning) return;
    updateRunning = true;
    const btn = $('btn-update');
    const status = $('update-status');
    btn.disabled = true;
    status.textContent = t('update.checking');
    let staged = (lastConfig && lastConfig.updateVersion) || '';
    const fail = (msg) => {
      const { code } = core.splitCode(msg);
      let text;
      if (code === 'tunnelUp') text = t('update.tunnelUp', { version: staged });
      else if (code === 'updatesDisabled') text = t('update.disabled');
      else text = t('update.failed', { message: msg });
      status.textContent = text;
      banner(code === 'updatesDisabled' ? 'warn' : 'error', text);
    };
    try {
      await api('POST', '/api/update/check');
      const deadline = Date.now() + 20 * 60 * 1000;
      let st = await api('GET', '/api/update');
      while (st && st.busy && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 1500));
        st = await api('GET', '/api/update');
      }
      st = st || {};
      if (st.busy) throw new Error('timed out');
      staged = st.staged || '';
      if (st.error && !staged) throw new Error(st.error);
      if (!staged) {
        status.textContent = t('update.current', { version: st.running || (lastConfig && lastConfig.version) || '' });
        return;
      }
      status.textContent = t('update.found', { version: staged });
      await api('POST', '/api/update/apply');
    } catch (e) {
      fail(String(e.message || ''));
    } finally {
      updateRunning = false;
      btn.disabled = false;
    }
  }

  // ---- single sign-on and the domain password ----------------------------------------
  let ssoTimer = 0;
  let ssoDeadline = 0;
  function showSso(on) {
    $('sso-panel').hidden = !on;
    if (!on) {
      clearTimeout(ssoTimer);
      ssoTimer = 0;
      $('sso-waiting').hidden = true;
      $('sso-manual').hidden = true;
      $('btn-sso').textContent = t('sso.signIn');
      $('btn-sso').dataset.i18n = 'sso.signIn';
    }
  }
  async function startSso() {
    let r;
    try {
      r = await api('POST', '/api/sso/start', { locale: lang });
    } catch (e) {
      banner('error', t('sso.startFailed', { reason: e.message }));
      return;
    }
    const waiting = $('sso-waiting');
    waiting.dataset.i18n = 'sso.waiting';
    waiting.textContent = t('sso.waiting');
    waiting.hidden = false;
    const manual = !(r && r.opened);
    $('sso-manual').hidden = !manual;
    $('sso-url').value = manual && r && r.url ? r.url : '';
    $('btn-sso').dataset.i18n = 'sso.again';
    $('btn-sso').textContent = t('sso.again');
    ssoDeadline = Date.now() + 10 * 60 * 1000;
    clearTimeout(ssoTimer);
    const poll = async () => {
      ssoTimer = 0;
      try {
        const s = await api('GET', '/api/sso');
        if (s && s.signedIn === true) {
          showSso(false);
          call(phoneUI(), 'reload');
          loadFeatures();
          return;
        }
      } catch (e) {
        /* try again at the next tick */
      }
      if (Date.now() < ssoDeadline) ssoTimer = setTimeout(poll, 2500);
    };
    ssoTimer = setTimeout(poll, 2500);
  }
  async function signOut() {
    try {
      await api('DELETE', '/api/sso');
    } catch (e) {
      banner('error', e.message);
      return;
    }
    $('row-signout').hidden = true;
    banner('info', t('ok.ssoSignedOut'));
    call(phoneUI(), 'reload');
    loadFeatures();
  }
  async function submitAdPassword() {
    const input = $('ad-password');
    const password = input.value;
    if (!password) {
      banner('warn', t('err.password'));
      input.focus();
      return;
    }
    $('btn-ad').disabled = true;
    try {
      await api('POST', '/api/password', { password });
      input.value = '';
      try {
        await loadConfig();
      } catch (e) {
        /* the panel goes anyway */
      }
      $('ad-panel').hidden = true;
      banner('info', t('ok.adPassword'));
      call(phoneUI(), 'reload');
      loadFeatures();
    } catch (e) {
      const m = String(e.message || '');
      if (m === 'invalid') banner('error', t('adPassword.invalid'));
      else if (m === 'tooManyAttempts') banner('error', t('adPassword.tooManyAttempts'));
      else if (m === 'noKeyring' || m.startsWith('noKeyring:')) banner('error', keyringFault(''));
      else banner('error', t('adPassword.failed', { code: m }));
    } finally {
      $('btn-ad').disabled = false;
    }
  }

  // ---- refresh -------------------------------------------------------------------
  async function refresh() {
    if (overlayUp() || refreshing) return;
    refreshing = true;
    $('btn-refresh').classList.add('spinning');
    try {
      clearBanner();
      await loadFeatures();
      call(phoneUI(), 'recover');
    } finally {
      refreshing = false;
      $('btn-refresh').classList.remove('spinning');
    }
  }

  // ---- wiring ----------------------------------------------------------------------
  function wire() {
    $('btn-home').addEventListener('click', goHome);
    $('btn-refresh').addEventListener('click', refresh);
    $('btn-settings').addEventListener('click', (e) => {
      if (overlayUp()) return;
      if (currentView() === 'settings') closeSettings();
      else openSettings(false, e.currentTarget);
    });
    $('settings-back').addEventListener('click', closeSettings);
    $('btn-theme').addEventListener('click', () => window.QueltTheme && window.QueltTheme.cycle());
    if (window.QueltTheme) window.QueltTheme.onChange(renderTheme);
    $('lang-it').addEventListener('click', () => setLang('it', true));
    $('lang-en').addEventListener('click', () => setLang('en', true));
    $('banner-close').addEventListener('click', () => {
      // The environment fault stays; anything else may be dismissed.
      clearBanner();
    });
    for (const btn of document.querySelectorAll('.tile')) btn.addEventListener('click', () => pressTile(btn));
    $('ring').addEventListener('click', pressRing);
    $('settings-form').addEventListener('submit', (e) => {
      e.preventDefault();
      saveSettings();
    });
    $('cfg-corvel').addEventListener('input', renderPlaceholders);
    $('sw-autostart').addEventListener('change', changeAutostart);
    $('sw-notify-chat').addEventListener('change', () => changeNotify('chat'));
    $('sw-notify-calendar').addEventListener('change', () => changeNotify('calendar'));
    $('btn-debloat').addEventListener('click', runDebloat);
    $('btn-update').addEventListener('click', checkUpdates);
    $('btn-sso').addEventListener('click', startSso);
    $('btn-signout').addEventListener('click', signOut);
    $('ad-panel').addEventListener('submit', (e) => {
      e.preventDefault();
      submitAdPassword();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      if (back()) e.preventDefault();
    });
    new MutationObserver(renderHub).observe(body, {
      attributes: true,
      attributeFilter: ['data-vpn', 'data-phone', 'data-phone-avail', 'data-groupware', 'data-vault', 'data-chat', 'data-drive', 'data-notes', 'data-tasks', 'data-set-up'],
    });
  }

  // ---- boot --------------------------------------------------------------------------
  window.QueltNav = { back, showView: (v, from) => showView(v, from), current: currentView };
  // For tests and section modules that need to ask the shell something.
  window.QueltShell = { api, t, banner, clearBanner, showView, back, lang: () => lang, onAppliance, loadFeatures };

  async function boot() {
    for (const mod of [window.QueltPhoneUI, window.QueltGroupware, window.QueltReminders, window.QueltChatUI, window.QueltFilesUI, window.QueltNotesUI, window.QueltTasksUI, window.QueltContactsUI, window.QueltCalendarUI, window.QueltVaultUI]) {
      mergeStrings(mod);
    }
    lang = initialLang();
    wireOtp();
    wire();
    translatePage();
    if (!token) {
      banner('error', t('err.token'));
      renderVpn({ state: 'disconnected' }, false);
      return;
    }
    try {
      await loadConfig();
    } catch (e) {
      banner('error', t('err.config', { message: e.message }));
    }
    renderComputed();
    raiseEnvFault();

    loadFeatures();
    if (window.QueltAsk) window.QueltAsk.init(t);
    if (lastConfig && lastConfig.nativeMedia && !window.RTCPeerConnection) call(window.QueltNativeMedia, 'enable', api);
    const host = { api, t, tf: t, banner, showView, getLang: () => lang, onAppliance };
    call(phoneUI(), 'init', host);
    call(window.QueltGroupware, 'init', { api, t, tf: t, banner, getLang: () => lang, lang, token });
    for (const name of ['contacts', 'calendar', 'notes', 'tasks', 'vault', 'chat', 'files']) call(section(name), 'init');
    if (lastConfig) setNotifySwitches(lastConfig.notifications);
    startPolling();
  }

  boot();
})();
