// The phone view around the call engine (QueltPhone): bring-up with its
// retry ladder, keypad and dial field, call screen, history, audio choices,
// BLF keys and the sounds. The shell opens and closes it; it renders into
// #phone-root.
(function (root, factory) {
  const made = factory();
  if (typeof module === 'object' && module.exports) module.exports = made;
  else {
    root.QueltPhoneUI = made.view(root);
    root.QueltPhoneUI.rules = made.rules;
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const MAX_DIAL = 24;
  const BRINGUP_LADDER_MS = [10000, 30000, 60000];
  const SETTLED = ['notConfigured', 'noCredentials', 'noExtension', 'badCredentials', 'noWebRtc', 'signIn'];
  const ABSENT = ['notConfigured', 'noExtension', 'noWebRtc'];
  const KEYS = [
    ['1', ''], ['2', 'ABC'], ['3', 'DEF'],
    ['4', 'GHI'], ['5', 'JKL'], ['6', 'MNO'],
    ['7', 'PQRS'], ['8', 'TUV'], ['9', 'WXYZ'],
    ['*', ''], ['0', '+'], ['#', ''],
  ];

  // ---- pure rules (also run under node) ----------------------------------------
  function dialFilter(text) {
    return String(text == null ? '' : text).replace(/[^0-9*#+]/g, '').slice(0, MAX_DIAL);
  }
  function bringUpDelay(attempt) {
    return BRINGUP_LADDER_MS[Math.min(Math.max(attempt | 0, 0), BRINGUP_LADDER_MS.length - 1)];
  }
  const isSettled = (reason) => SETTLED.includes(reason);
  const isAbsent = (reason) => ABSENT.includes(reason);
  function talkTime(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, '0');
    return h ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
  }
  // One history row as shown: kind (in, out, missed), peer, date text, talk time.
  function historyRow(row, lang, now) {
    const r = row && typeof row === 'object' ? row : {};
    const answered = r.answered === true;
    const kind = !answered ? 'missed' : r.direction === 'out' ? 'out' : 'in';
    const peer = String(r.peer == null ? '' : r.peer);
    let date = '';
    const d = new Date(r.date);
    if (r.date && !isNaN(d.getTime())) {
      const locale = lang === 'it' ? 'it-IT' : 'en-GB';
      const today = now ? new Date(now) : new Date();
      const sameDay = d.toDateString() === today.toDateString();
      date = sameDay
        ? d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' })
        : d.toLocaleDateString(locale, { day: 'numeric', month: 'short' }) + ' ' + d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
    }
    return { kind, peer, date, talk: answered ? talkTime(r.seconds) : '0:00', number: dialFilter(peer) };
  }
  // The name shown for a call: the address books, else the PBX's name unless
  // it only repeats the number.
  function callName(number, pbxName, bookName) {
    if (bookName) return String(bookName);
    const n = String(pbxName || '').trim();
    if (!n || dialFilter(n) === String(number || '') || n === String(number || '')) return '';
    return n;
  }
  const rules = { dialFilter, bringUpDelay, isSettled, isAbsent, talkTime, historyRow, callName, MAX_DIAL, BRINGUP_LADDER_MS };

  // ---- texts ------------------------------------------------------------------------
  const strings = {
    en: {
      'phone.title': 'Phone',
      'phone.reg.idle': 'Off',
      'phone.reg.connecting': 'Registering…',
      'phone.reg.registered': 'Registered',
      'phone.reg.failed': 'Not reachable',
      'phone.call': 'Call',
      'phone.answer': 'Answer',
      'phone.reject': 'Decline',
      'phone.hangup': 'Hang up',
      'phone.mute': 'Mute',
      'phone.unmute': 'Unmute',
      'phone.dnd': 'Do not disturb',
      'phone.hold': 'Hold',
      'phone.resume': 'Resume',
      'phone.transfer': 'Transfer',
      'phone.transferComplete': 'Complete transfer',
      'phone.incoming': 'Incoming call',
      'phone.calling': 'Calling…',
      'phone.onHold': 'On hold',
      'phone.consulting': 'Consulting {name}',
      'phone.transferRefused': 'The transfer was refused',
      'phone.outcome.busy': 'Busy',
      'phone.outcome.notFound': 'Number does not exist',
      'phone.outcome.incomplete': 'Number incomplete',
      'phone.outcome.unreachable': 'Not reachable',
      'phone.outcome.noAnswer': 'No answer',
      'phone.outcome.rejected': 'Call refused',
      'phone.outcome.unavailable': 'Line unavailable',
      'phone.outcome.failed': 'Call failed ({status})',
      'phone.transferring': 'Transfer to…',
      'phone.parked': 'Held: {name}',
      'phone.unknown': 'Unknown',
      'phone.waiting': 'Waiting: {name}',
      'phone.swap': 'Swap',
      'phone.retry': 'Try again',
      'phone.history': 'History',
      'phone.historyEmpty': 'No calls yet.',
      'phone.audio': 'Audio',
      'phone.contacts': 'Keypad',
      'phone.output': 'Speaker',
      'phone.outputLevel': 'Speaker volume',
      'phone.input': 'Microphone',
      'phone.inputLevel': 'Microphone level',
      'phone.deviceDefault': 'System default',
      'phone.deviceUnnamed': 'Device {n}',
      'phone.audioBlocked': 'Sound is blocked — click to enable audio',
      'phone.blf.idle': 'Free',
      'phone.blf.busy': 'Busy',
      'phone.blf.ringing': 'Ringing',
      'phone.blf.unknown': 'Unknown',
      'phone.state.notConfigured': 'No Corvel address set. Add it in Settings to use your extension.',
      'phone.state.noCredentials': 'Save your username and password to use your extension.',
      'phone.state.noExtension': 'This account has no extension on the phone system.',
      'phone.state.noWebRtc': 'This window cannot make calls: its web engine has no WebRTC.',
      'phone.state.badCredentials': 'The phone server refused your username or password. Check them in Settings.',
      'phone.state.signIn': 'Sign in again in Settings to use your extension.',
      'phone.state.unreachable': 'The phone server cannot be reached.',
      'phone.state.unreachableNoVpn': 'The phone server cannot be reached. On the office network it answers directly; from anywhere else, connect the VPN.',
      'phone.state.error': 'Phone error: {message}',
      'phone.backspace': 'Delete last digit',
      'phone.number': 'Number',
      'phone.cancel': 'Cancel',
      'phone.history.in': 'Incoming',
      'phone.history.out': 'Outgoing',
      'phone.history.missed': 'Missed',
      'phone.historyFailed': 'The call history could not be loaded: {message}',
      'phone.keys': 'Quick dial',
    },
    it: {
      'phone.title': 'Telefono',
      'phone.reg.idle': 'Spento',
      'phone.reg.connecting': 'Registrazione…',
      'phone.reg.registered': 'Registrato',
      'phone.reg.failed': 'Non raggiungibile',
      'phone.call': 'Chiama',
      'phone.answer': 'Rispondi',
      'phone.reject': 'Rifiuta',
      'phone.hangup': 'Riaggancia',
      'phone.mute': 'Muto',
      'phone.unmute': 'Riattiva microfono',
      'phone.dnd': 'Non disturbare',
      'phone.hold': 'Attesa',
      'phone.resume': 'Riprendi',
      'phone.transfer': 'Trasferisci',
      'phone.transferComplete': 'Completa trasferimento',
      'phone.incoming': 'Chiamata in arrivo',
      'phone.calling': 'Chiamata in corso…',
      'phone.onHold': 'In attesa',
      'phone.consulting': 'Consultazione con {name}',
      'phone.transferRefused': 'Il trasferimento è stato rifiutato',
      'phone.outcome.busy': 'Occupato',
      'phone.outcome.notFound': 'Numero inesistente',
      'phone.outcome.incomplete': 'Numero incompleto',
      'phone.outcome.unreachable': 'Non raggiungibile',
      'phone.outcome.noAnswer': 'Nessuna risposta',
      'phone.outcome.rejected': 'Chiamata rifiutata',
      'phone.outcome.unavailable': 'Linea non disponibile',
      'phone.outcome.failed': 'Chiamata non riuscita ({status})',
      'phone.transferring': 'Trasferisci a…',
      'phone.parked': 'In attesa: {name}',
      'phone.unknown': 'Sconosciuto',
      'phone.waiting': 'Chiamata in attesa: {name}',
      'phone.swap': 'Scambia',
      'phone.retry': 'Riprova',
      'phone.history': 'Cronologia',
      'phone.historyEmpty': 'Nessuna chiamata.',
      'phone.audio': 'Audio',
      'phone.contacts': 'Tastiera',
      'phone.output': 'Altoparlante',
      'phone.outputLevel': 'Volume altoparlante',
      'phone.input': 'Microfono',
      'phone.inputLevel': 'Livello microfono',
      'phone.deviceDefault': 'Predefinito di sistema',
      'phone.deviceUnnamed': 'Dispositivo {n}',
      'phone.audioBlocked': 'Audio bloccato — clicca per attivarlo',
      'phone.blf.idle': 'Libero',
      'phone.blf.busy': 'Occupato',
      'phone.blf.ringing': 'Squilla',
      'phone.blf.unknown': 'Sconosciuto',
      'phone.state.notConfigured': 'Indirizzo Corvel non impostato. Aggiungilo nelle Impostazioni per usare il tuo interno.',
      'phone.state.noCredentials': 'Salva utente e password per usare il tuo interno.',
      'phone.state.noExtension': 'Questo account non ha un interno sul centralino.',
      'phone.state.noWebRtc': 'Questa finestra non può telefonare: il suo motore web non ha WebRTC.',
      'phone.state.badCredentials': 'Il server telefono ha rifiutato utente o password. Controllali nelle Impostazioni.',
      'phone.state.signIn': 'Accedi di nuovo nelle Impostazioni per usare il tuo interno.',
      'phone.state.unreachable': 'Il server telefono non è raggiungibile.',
      'phone.state.unreachableNoVpn': "Il server telefono non è raggiungibile. Sulla rete dell'ufficio risponde direttamente; da altrove, connetti la VPN.",
      'phone.state.error': 'Errore del telefono: {message}',
      'phone.backspace': "Cancella l'ultima cifra",
      'phone.number': 'Numero',
      'phone.cancel': 'Annulla',
      'phone.history.in': 'In arrivo',
      'phone.history.out': 'In uscita',
      'phone.history.missed': 'Persa',
      'phone.historyFailed': 'Impossibile caricare la cronologia: {message}',
      'phone.keys': 'Tasti rapidi',
    },
  };

  // ---- the view ------------------------------------------------------------------------
  function view(win) {
    const doc = win.document;
    let host = null;
    let engine = null;
    let active = false;
    let els = {};
    let snap = null;
    let account = null; // last configured answer
    let reason = ''; // why there is no working extension
    let rawMessage = '';
    let bringing = false;
    let retryTimer = null;
    let retryAttempt = 0;
    let vpnState = '';
    let pane = 'keypad';
    let actionsKey = '';
    let blfKeysKey = '';
    let blfKeys = [];
    let lastCallActive = false;
    let ringing = false;
    let waitingTone = false;
    let outcomeTone = '';
    let lastCallState = 'none';

    const t = (k, v) => (host && host.t ? host.t(k, v) : k);
    const lang = () => (host && host.getLang ? host.getLang() : 'en');
    const body = () => doc.body;

    function el(tag, attrs, children) {
      const e = doc.createElement(tag);
      for (const [k, v] of Object.entries(attrs || {})) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') e.className = v;
        else if (k === 'text') e.textContent = v;
        else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
        else e.setAttribute(k, v === true ? '' : v);
      }
      for (const c of children || []) if (c) e.appendChild(c);
      return e;
    }
    const svg = (id) => {
      const s = doc.createElementNS('http://www.w3.org/2000/svg', 'svg');
      s.setAttribute('aria-hidden', 'true');
      const u = doc.createElementNS('http://www.w3.org/2000/svg', 'use');
      u.setAttribute('href', '#' + id);
      s.appendChild(u);
      return s;
    };

    // ---- markup ----
    function build() {
      const rootEl = doc.getElementById('phone-root');
      if (!rootEl) return false;
      rootEl.textContent = '';
      els.root = rootEl;
      els.regPill = el('span', { class: 'phone-reg', id: 'phone-reg', role: 'status' });
      els.dnd = el('button', { type: 'button', class: 'phone-dnd', id: 'phone-dnd', 'aria-pressed': 'false', onclick: () => engine.toggleDnd() });
      els.title = el('h1', { class: 'view-title' });
      els.identity = el('span', { class: 'phone-identity', id: 'phone-identity' });
      const head = el('div', { class: 'phone-head' }, [
        el('div', { class: 'phone-head-row' }, [els.title, els.regPill]),
        el('div', { class: 'phone-head-row' }, [els.identity, els.dnd]),
      ]);
      els.stateText = el('p', { class: 'phone-state-text', id: 'phone-state-text' });
      els.stateRaw = el('p', { class: 'phone-state-raw muted', id: 'phone-state-raw' });
      els.retry = el('button', { type: 'button', class: 'btn', id: 'phone-retry', onclick: () => reload() });
      els.state = el('div', { class: 'phone-state panel callout', id: 'phone-state', hidden: true }, [els.stateText, els.stateRaw, els.retry]);
      els.blocked = el('button', { type: 'button', class: 'phone-blocked', id: 'phone-audio-blocked', hidden: true, onclick: () => engine.resumeAudio() });

      // Call screen.
      els.callName = el('div', { class: 'phone-call-name', id: 'phone-call-name' });
      els.callNumber = el('div', { class: 'phone-call-number', id: 'phone-call-number' });
      els.callStatus = el('div', { class: 'phone-call-status', id: 'phone-call-status', 'aria-live': 'polite' });
      els.transferLine = el('div', { class: 'phone-call-line', id: 'phone-transfer-line', hidden: true });
      els.parkedLine = el('div', { class: 'phone-call-line', id: 'phone-parked-line', hidden: true });
      els.waitingText = el('span', { id: 'phone-waiting-text' });
      els.waitingAnswer = el('button', { type: 'button', class: 'btn primary small', id: 'phone-waiting-answer', onclick: () => engine.answerWaiting() });
      els.waitingReject = el('button', { type: 'button', class: 'btn danger small', id: 'phone-waiting-reject', onclick: () => engine.rejectWaiting() });
      els.waitingLine = el('div', { class: 'phone-waiting', id: 'phone-waiting', hidden: true }, [els.waitingText, els.waitingAnswer, els.waitingReject]);
      els.outcome = el('div', { class: 'phone-outcome', id: 'phone-outcome', role: 'alert', hidden: true, onclick: () => engine.dismissOutcome() });
      els.call = el('div', { class: 'phone-call', id: 'phone-call', hidden: true }, [els.callName, els.callNumber, els.callStatus, els.transferLine, els.parkedLine, els.waitingLine]);

      // Dial field and keypad.
      els.number = el('input', { type: 'text', id: 'phone-number', class: 'phone-number', inputmode: 'tel', autocomplete: 'off', spellcheck: 'false', maxlength: String(MAX_DIAL) });
      els.number.addEventListener('input', () => {
        const v = dialFilter(els.number.value);
        if (v !== els.number.value) els.number.value = v;
        renderActions();
      });
      els.number.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          primaryDial();
        } else if (e.key.length === 1 && /[0-9*#]/.test(e.key) && !e.repeat) {
          if (window_inCallDtmf()) {
            e.preventDefault();
            pressKey(e.key, false);
          } else if (win.QueltTones) win.QueltTones.key(e.key);
        }
      });
      els.backspace = el('button', { type: 'button', class: 'icon-btn phone-backspace', id: 'phone-backspace', onclick: () => {
        els.number.value = els.number.value.slice(0, -1);
        renderActions();
      } }, [svg('i-close')]);
      els.keypad = el('div', { class: 'phone-keypad', id: 'phone-keypad' });
      for (const [k, sub] of KEYS) {
        const b = el('button', { type: 'button', class: 'phone-key', 'data-key': k }, [el('b', { text: k }), el('small', { text: sub })]);
        b.addEventListener('click', () => pressKey(k, true));
        els.keypad.appendChild(b);
      }
      els.dial = el('div', { class: 'phone-dial' }, [el('div', { class: 'phone-number-row' }, [els.number, els.backspace]), els.keypad]);
      els.actions = el('div', { class: 'phone-actions', id: 'phone-actions' });
      els.blf = el('div', { class: 'phone-blf', id: 'phone-blf', hidden: true });

      // Panes.
      els.tabKeypad = el('button', { type: 'button', class: 'phone-tab', 'data-pane': 'keypad', onclick: () => showPane('keypad') });
      els.tabHistory = el('button', { type: 'button', class: 'phone-tab', 'data-pane': 'history', onclick: () => showPane('history') });
      els.tabAudio = el('button', { type: 'button', class: 'phone-tab', 'data-pane': 'audio', onclick: () => showPane('audio') });
      els.tabs = el('div', { class: 'phone-tabs', role: 'tablist' }, [els.tabKeypad, els.tabHistory, els.tabAudio]);
      els.keypadPane = el('div', { class: 'phone-pane', 'data-pane': 'keypad' }, [els.outcome, els.call, els.dial, els.actions, els.blf]);
      els.historyList = el('ul', { class: 'phone-history', id: 'phone-history' });
      els.historyPane = el('div', { class: 'phone-pane', 'data-pane': 'history', hidden: true }, [els.historyList]);
      els.output = el('select', { id: 'phone-output' });
      els.outputLevel = el('input', { type: 'range', id: 'phone-output-level', min: '0', max: '100', step: '1' });
      els.input = el('select', { id: 'phone-input' });
      els.inputLevel = el('input', { type: 'range', id: 'phone-input-level', min: '0', max: '100', step: '1' });
      els.output.addEventListener('change', () => engine.setPrefs({ outputDevice: els.output.value }));
      els.input.addEventListener('change', () => engine.setPrefs({ inputDevice: els.input.value }));
      els.outputLevel.addEventListener('input', () => engine.setPrefs({ outputVolume: Number(els.outputLevel.value) }));
      els.inputLevel.addEventListener('input', () => engine.setPrefs({ inputVolume: Number(els.inputLevel.value) }));
      const field = (labelKey, control) => {
        const label = el('label', { for: control.id, 'data-phone-i18n': labelKey });
        return el('div', { class: 'field' }, [label, control]);
      };
      els.audioPane = el('div', { class: 'phone-pane', 'data-pane': 'audio', hidden: true }, [
        field('phone.output', els.output),
        field('phone.outputLevel', els.outputLevel),
        field('phone.input', els.input),
        field('phone.inputLevel', els.inputLevel),
      ]);
      rootEl.appendChild(el('div', { class: 'phone', id: 'phone' }, [head, els.state, els.blocked, els.tabs, els.keypadPane, els.historyPane, els.audioPane]));
      return true;
    }
    function window_inCallDtmf() {
      return !!(snap && snap.call === 'active' && snap.transfer !== 'dialing');
    }

    // ---- keypad ----
    function pressKey(k, fromPointer) {
      if (win.QueltTones) win.QueltTones.key(k);
      if (window_inCallDtmf() && !(snap.transfer === 'consulting' && !snap.transferAnswered)) {
        engine.sendDtmf(k);
        return;
      }
      if (snap && snap.call === 'active' && snap.transfer === 'consulting') return;
      els.number.value = dialFilter(els.number.value + k);
      if (fromPointer) els.number.focus();
      renderActions();
    }
    function primaryDial() {
      const n = dialFilter(els.number.value);
      if (!n || !snap) return;
      if (snap.call === 'none' || snap.transfer === 'dialing') {
        if (engine.place(n)) els.number.value = '';
        renderActions();
      }
    }

    // ---- panes ----
    function showPane(name) {
      const inCall = snap && snap.call !== 'none';
      if (inCall && name !== 'keypad') name = 'keypad';
      pane = name;
      for (const p of [els.keypadPane, els.historyPane, els.audioPane]) p.hidden = p.dataset.pane !== name;
      for (const b of [els.tabKeypad, els.tabHistory, els.tabAudio]) {
        b.setAttribute('aria-selected', b.dataset.pane === name ? 'true' : 'false');
        b.disabled = !!inCall && b.dataset.pane !== 'keypad';
      }
      if (name === 'history') loadHistory();
      if (name === 'audio') {
        engine.refreshDevices();
        renderAudio();
      }
    }

    async function loadHistory() {
      els.historyList.textContent = '';
      let rows = [];
      try {
        const data = await host.api('GET', '/api/phone/history');
        rows = data && Array.isArray(data.rows) ? data.rows : [];
      } catch (e) {
        els.historyList.appendChild(el('li', { class: 'phone-history-empty', text: t('phone.historyFailed', { message: e.message }) }));
        return;
      }
      if (pane !== 'history') return;
      els.historyList.textContent = '';
      if (!rows.length) {
        els.historyList.appendChild(el('li', { class: 'phone-history-empty', text: t('phone.historyEmpty') }));
        return;
      }
      for (const r of rows) {
        const h = historyRow(r, lang());
        const li = el('li', { class: 'phone-history-row', 'data-kind': h.kind }, [
          el('span', { class: 'phone-history-kind', text: t('phone.history.' + h.kind) }),
          el('span', { class: 'phone-history-peer', text: h.peer }),
          el('span', { class: 'phone-history-date', text: h.date }),
          el('span', { class: 'phone-history-talk', text: h.talk }),
        ]);
        li.tabIndex = 0;
        const pick = () => {
          els.number.value = h.number;
          showPane('keypad');
          renderActions();
        };
        li.addEventListener('click', pick);
        li.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') pick();
        });
        els.historyList.appendChild(li);
      }
    }

    function renderAudio() {
      if (!snap) return;
      const p = engine.getPrefs();
      const fill = (select, list, chosen) => {
        select.textContent = '';
        select.appendChild(el('option', { value: '', text: t('phone.deviceDefault') }));
        list.forEach((d, i) => {
          if (d.deviceId === 'default' || !d.deviceId) return;
          select.appendChild(el('option', { value: d.deviceId, text: d.label || t('phone.deviceUnnamed', { n: i + 1 }) }));
        });
        select.value = list.some((d) => d.deviceId === chosen) ? chosen : '';
      };
      fill(els.output, snap.outputs, p.outputDevice);
      fill(els.input, snap.inputs, p.inputDevice);
      els.outputLevel.value = String(p.outputVolume);
      els.inputLevel.value = String(p.inputVolume);
    }

    // ---- bring-up ----
    function hasWebRtc() {
      return typeof win.RTCPeerConnection === 'function' || !!(win.QueltNativeMedia && win.QueltNativeMedia.active);
    }
    function scheduleBringUp() {
      retryTimer = clearTimeout(retryTimer) || null;
      const delay = bringUpDelay(retryAttempt);
      retryAttempt++;
      retryTimer = setTimeout(() => {
        retryTimer = null;
        bringUp();
      }, delay);
    }
    function resetLadder() {
      if (retryTimer) clearTimeout(retryTimer);
      retryTimer = null;
      retryAttempt = 0;
    }
    async function bringUp() {
      if (!active || bringing) return;
      bringing = true;
      try {
        if (!hasWebRtc()) {
          reason = 'noWebRtc';
          rawMessage = '';
          account = null;
          engine.stop();
          return;
        }
        let cfg;
        try {
          cfg = await host.api('GET', '/api/phone/config');
        } catch (e) {
          if (!account) {
            reason = e.message || 'error';
            rawMessage = e.message || '';
          }
          scheduleBringUp();
          return;
        }
        if (typeof host.onAppliance === 'function') {
          try {
            host.onAppliance();
          } catch (e) {
            /* the notice is the shell's */
          }
        }
        if (!cfg || cfg.configured !== true) {
          engine.stop();
          account = null;
          reason = String((cfg && cfg.reason) || 'notConfigured');
          rawMessage = isSettled(reason) ? '' : reason;
          if (!isSettled(reason)) scheduleBringUp();
          return;
        }
        resetLadder();
        reason = '';
        rawMessage = '';
        account = cfg;
        await loadBlfKeys();
        engine.configure(cfg);
        engine.setPrefs({ blf: blfKeys });
        engine.start();
      } finally {
        bringing = false;
        render();
      }
    }
    async function loadBlfKeys() {
      try {
        const data = await host.api('GET', '/api/phone/prefs');
        const list = data && data.prefs && Array.isArray(data.prefs.blf) ? data.prefs.blf : [];
        blfKeys = list
          .filter((k) => k && typeof k === 'object' && dialFilter(k.number))
          .map((k) => ({ kind: String(k.kind || ''), number: dialFilter(k.number), label: String(k.label || k.number) }));
      } catch (e) {
        blfKeys = [];
      }
    }

    // ---- engine snapshots ----
    function onSnapshot(s) {
      const prev = snap;
      snap = s;
      const anyCall = s.call !== 'none';
      if (anyCall !== lastCallActive) {
        lastCallActive = anyCall;
        host.api('POST', '/api/phone/call', { active: anyCall }).catch(() => {}); // an older host answers 404
      }
      body().dataset.reg = s.reg;
      body().dataset.call = s.call;
      sounds(prev, s);
      render();
    }

    function sounds(prev, s) {
      const ring = s.call === 'incoming';
      if (ring && !ringing) {
        ringing = true;
        if (win.QueltRingtone) win.QueltRingtone.start();
        openForCall();
      } else if (!ring && ringing) {
        ringing = false;
        if (win.QueltRingtone) win.QueltRingtone.stop();
      }
      if (s.waiting && !waitingTone) {
        waitingTone = true;
        if (win.QueltCallWaiting) win.QueltCallWaiting.start();
        openView();
      } else if (!s.waiting && waitingTone) {
        waitingTone = false;
        if (win.QueltCallWaiting) win.QueltCallWaiting.stop();
      }
      const tone = s.outcome ? (s.outcome === 'busy' ? 'busy' : 'congestion') : '';
      if (tone !== outcomeTone) {
        outcomeTone = tone;
        if (win.QueltTones) {
          if (tone === 'busy') win.QueltTones.busy();
          else if (tone) win.QueltTones.congestion();
          else win.QueltTones.stop();
        }
      }
      if (s.call !== 'none' && lastCallState === 'none') showPane('keypad');
      lastCallState = s.call;
      void prev;
    }
    function openView() {
      if (win.QueltAsk && win.QueltAsk.isOpen && win.QueltAsk.isOpen()) win.QueltAsk.dismiss();
      if (host.showView) host.showView('phone', null);
    }
    function openForCall() {
      openView();
      host.api('POST', '/api/window/show', {}).catch(() => {});
    }

    // ---- rendering ----
    function stateMessage() {
      if (reason) {
        if (isSettled(reason)) return { text: t('phone.state.' + reason), raw: '' };
        const text = vpnState === 'connected' ? t('phone.state.unreachable') : t('phone.state.unreachableNoVpn');
        return { text, raw: rawMessage };
      }
      if (snap && snap.reg === 'failed') return { text: t('phone.state.error', { message: snap.error || t('phone.reg.failed') }), raw: '' };
      if (snap && snap.reg === 'connecting' && snap.error) return { text: t('phone.state.unreachable'), raw: snap.error };
      return null;
    }

    function render() {
      if (!active || !snap) return;
      const s = snap;
      body().dataset.phoneAvail = isAbsent(reason) ? '0' : '1';
      els.title.textContent = t('phone.title');
      els.regPill.textContent = t('phone.reg.' + s.reg);
      els.regPill.dataset.reg = s.reg;
      els.identity.textContent = account ? (s.displayName && s.displayName !== s.extension ? s.displayName + ' · ' : '') + s.extension : '';
      els.dnd.textContent = t('phone.dnd');
      els.dnd.setAttribute('aria-pressed', s.dnd ? 'true' : 'false');
      els.dnd.hidden = !account;

      const msg = stateMessage();
      els.state.hidden = !msg;
      if (msg) {
        els.stateText.textContent = msg.text;
        els.stateRaw.textContent = msg.raw;
        els.stateRaw.hidden = !msg.raw;
      }
      const transient = reason && !isSettled(reason);
      const knownNotRegistered = account && s.reg !== 'registered';
      els.retry.hidden = !((transient || knownNotRegistered) && s.call === 'none');
      els.retry.textContent = t('phone.retry');

      els.blocked.hidden = !s.audioBlocked;
      els.blocked.textContent = t('phone.audioBlocked');

      els.tabKeypad.textContent = t('phone.contacts');
      els.tabHistory.textContent = t('phone.history');
      els.tabAudio.textContent = t('phone.audio');
      for (const l of els.root.querySelectorAll('[data-phone-i18n]')) l.textContent = t(l.dataset.phoneI18n);
      els.number.setAttribute('aria-label', t('phone.number'));
      els.number.placeholder = t('phone.number');
      els.backspace.title = t('phone.backspace');
      els.backspace.setAttribute('aria-label', t('phone.backspace'));
      if (s.call !== 'none' && pane !== 'keypad') showPane('keypad');
      else for (const b of [els.tabHistory, els.tabAudio]) b.disabled = s.call !== 'none';

      // Outcome.
      els.outcome.hidden = !s.outcome;
      if (s.outcome) {
        els.outcome.textContent = t('phone.outcome.' + s.outcome, { status: s.outcomeCode }) + (s.outcomePeer ? ' · ' + s.outcomePeer : '');
        els.outcome.dataset.outcome = s.outcome;
      }

      // Call screen.
      els.call.hidden = s.call === 'none';
      els.call.dataset.call = s.call;
      if (s.call !== 'none') {
        const book = lookupName(s.peer);
        const name = callName(s.peer, s.peerName, book);
        els.callName.textContent = name || s.peer || t('phone.unknown');
        els.callNumber.textContent = name ? s.peer : '';
        let status = '';
        if (s.call === 'incoming') status = t('phone.incoming');
        else if (s.call === 'outgoing') status = t('phone.calling');
        else if (s.held) status = t('phone.onHold');
        else status = talkTime(s.seconds);
        els.callStatus.textContent = status;
        els.transferLine.hidden = s.transfer === 'none';
        if (s.transfer === 'dialing') els.transferLine.textContent = s.transferRefused ? t('phone.transferRefused') : t('phone.transferring');
        else if (s.transfer === 'consulting') {
          els.transferLine.textContent = s.transferRefused ? t('phone.transferRefused') : t('phone.consulting', { name: callName(s.transferPeer, '', lookupName(s.transferPeer)) || s.transferPeer });
        }
        els.parkedLine.hidden = !s.parked;
        if (s.parked) els.parkedLine.textContent = t('phone.parked', { name: s.parkedName || t('phone.unknown') });
        els.waitingLine.hidden = !s.waiting;
        if (s.waiting) {
          els.waitingText.textContent = t('phone.waiting', { name: s.waitingName || t('phone.unknown') });
          els.waitingAnswer.textContent = t('phone.answer');
          els.waitingReject.textContent = t('phone.reject');
        }
      }
      els.dial.hidden = s.call === 'incoming';
      renderActions();
      renderBlf();
      if (pane === 'audio') renderAudio();
    }

    // Address-book names come from the groupware core, which answers
    // asynchronously from its own cache; the view draws again once known.
    const bookNames = new Map();
    function lookupName(number) {
      if (!number) return '';
      const known = bookNames.get(number);
      if (known && Date.now() - known.at < 15 * 60000) return known.name;
      const gw = win.QueltGroupware;
      if (!gw || typeof gw.callerName !== 'function') return known ? known.name : '';
      bookNames.set(number, { name: known ? known.name : '', at: Date.now() });
      Promise.resolve()
        .then(() => gw.callerName(number))
        .then((n) => {
          const name = n ? String(n) : '';
          bookNames.set(number, { name, at: Date.now() });
          if (name !== (known ? known.name : '')) render();
        })
        .catch(() => bookNames.delete(number));
      return known ? known.name : '';
    }

    // The action buttons for the current state; rebuilt only when they change.
    function actionList() {
      const s = snap;
      const number = dialFilter(els.number.value);
      const registered = s.reg === 'registered';
      const list = [];
      const add = (id, label, cls, disabled) => list.push({ id, label, cls: cls || '', disabled: !!disabled });
      if (s.call === 'none') add('call', 'phone.call', 'primary call', !registered || !number);
      else if (s.call === 'incoming') {
        add('answer', 'phone.answer', 'primary call');
        add('reject', 'phone.reject', 'danger');
      } else if (s.call === 'outgoing') {
        add('mute', s.muted ? 'phone.unmute' : 'phone.mute', s.muted ? 'on' : '');
        add('hangup', 'phone.hangup', 'danger');
      } else if (s.transfer === 'dialing') {
        add('call', 'phone.call', 'primary call', !number);
        add('complete', 'phone.transferComplete', '', !number || s.transferPending);
        add('cancel', 'phone.cancel', '');
      } else if (s.transfer === 'consulting') {
        add('mute', s.muted ? 'phone.unmute' : 'phone.mute', s.muted ? 'on' : '');
        add('complete', 'phone.transferComplete', 'primary', !s.transferAnswered || s.transferPending);
        add('cancel', 'phone.cancel', '');
        add('hangup', 'phone.hangup', 'danger');
      } else {
        add('mute', s.muted ? 'phone.unmute' : 'phone.mute', s.muted ? 'on' : '');
        add('hold', s.held ? 'phone.resume' : 'phone.hold', s.held ? 'on' : '', s.holdPending);
        if (s.parked) add('swap', 'phone.swap', '', s.holdPending);
        else add('transfer', 'phone.transfer', '', s.holdPending);
        add('hangup', 'phone.hangup', 'danger');
      }
      return list;
    }
    function renderActions() {
      if (!snap || !els.actions) return;
      const list = actionList();
      const key = lang() + '|' + JSON.stringify(list);
      if (key === actionsKey) return;
      actionsKey = key;
      els.actions.textContent = '';
      for (const a of list) {
        const b = el('button', { type: 'button', class: 'btn phone-action ' + a.cls, 'data-action': a.id, disabled: a.disabled, text: t(a.label) });
        b.addEventListener('click', () => act(a.id));
        els.actions.appendChild(b);
      }
    }
    function act(id) {
      switch (id) {
        case 'call': return primaryDial();
        case 'answer': return engine.answer();
        case 'reject': return engine.hangup();
        case 'hangup': return engine.hangup();
        case 'mute': return engine.toggleMute();
        case 'hold': return engine.toggleHold();
        case 'swap': return engine.swapCalls();
        case 'transfer': return engine.startTransfer();
        case 'complete': {
          const ok = engine.completeTransfer(dialFilter(els.number.value));
          if (ok) els.number.value = '';
          return ok;
        }
        case 'cancel': return engine.cancelTransfer();
        default: return undefined;
      }
    }

    function renderBlf() {
      const s = snap;
      const key = lang() + '|' + JSON.stringify(blfKeys) + '|' + JSON.stringify(s.blfStates) + '|' + s.call + s.transfer;
      if (key === blfKeysKey) return;
      blfKeysKey = key;
      els.blf.textContent = '';
      els.blf.hidden = !blfKeys.length;
      for (const k of blfKeys) {
        const st = k.kind === 'extension' ? s.blfStates[k.number] || 'unknown' : '';
        const b = el('button', { type: 'button', class: 'phone-blf-key', 'data-number': k.number, 'data-blf': st || 'code' }, [
          el('span', { class: 'phone-blf-dot', 'aria-hidden': 'true' }),
          el('span', { class: 'phone-blf-label', text: k.label }),
          el('small', { class: 'phone-blf-state', text: st ? t('phone.blf.' + st) : k.number }),
        ]);
        b.setAttribute('aria-label', k.label + ' — ' + (st ? t('phone.blf.' + st) : k.number));
        b.addEventListener('click', () => {
          if (!snap) return;
          if (snap.call === 'none' || snap.transfer === 'dialing') {
            if (win.QueltTones) win.QueltTones.key(k.number.slice(-1));
            engine.place(k.number);
          }
        });
        els.blf.appendChild(b);
      }
    }

    // ---- the contract with the shell ----
    function init(h) {
      host = h || {};
      engine = win.QueltPhone || null;
      if (!engine || !build()) {
        active = false;
        return;
      }
      active = true;
      engine.subscribe(onSnapshot);
      showPane('keypad');
      bringUp();
    }
    function reload() {
      if (!active) return;
      resetLadder();
      bringUp();
    }
    function recover() {
      if (!active || !snap) return;
      if (snap.reg === 'registered' || snap.call !== 'none') return;
      resetLadder();
      bringUp();
    }
    function onVpnState(next, previous) {
      if (!active) return;
      vpnState = String(next || '');
      if (next === 'connected' && previous !== 'connected' && (!account || !snap || snap.reg !== 'registered')) {
        resetLadder();
        bringUp();
      }
      render();
    }
    function openPanel() {
      if (!active) return;
      if (snap && snap.call !== 'none') showPane('keypad');
      if (snap && snap.audioBlocked) engine.resumeAudio();
      render();
      if (els.number && !els.dial.hidden) els.number.focus();
    }
    function closePanel() {
      if (!active) return;
      if (pane !== 'keypad') showPane('keypad');
    }
    function back() {
      if (!active) return false;
      if (pane !== 'keypad') {
        showPane('keypad');
        return true;
      }
      return false;
    }
    function isOpen() {
      return !!(active && body() && body().dataset.view === 'phone');
    }
    function dial(number) {
      if (!active) return false;
      const n = dialFilter(number);
      if (!n) return false;
      if (host.showView) host.showView('phone', null);
      els.number.value = n;
      showPane('keypad');
      renderActions();
      return true;
    }

    const guard = (fn) => (...a) => (active ? fn(...a) : undefined);
    return {
      strings,
      init,
      reload: guard(reload),
      recover: guard(recover),
      onVpnState: guard(onVpnState),
      render: guard(render),
      openPanel: guard(openPanel),
      closePanel: guard(closePanel),
      back: (...a) => (active ? back(...a) : false),
      isOpen,
      dial: guard(dial),
    };
  }

  return { rules, strings, view };
});
