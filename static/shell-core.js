// Pure rules of the shell: formatting, code cells, tiles, addresses. No page
// access and no requests, so the same file runs in the page and under node.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.QueltShellCore = factory();
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const OTP_CELLS = 6;

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  // A link speed in bits per second as {value, unit}.
  function formatRate(bps, lang) {
    const b = Math.max(0, num(bps));
    if (b >= 1e6) {
      let value = (b / 1e6).toFixed(1);
      if (lang === 'it') value = value.replace('.', ',');
      return { value, unit: 'Mb/s' };
    }
    if (b >= 1000) return { value: String(Math.floor(b / 1000)), unit: 'kb/s' };
    return { value: '0', unit: 'Mb/s' };
  }

  // The rounded latency in milliseconds, or null when nothing was measured.
  function latencyValue(ms) {
    const n = Number(ms);
    if (!Number.isFinite(n) || n <= 0) return null;
    return Math.round(n);
  }

  function pad2(n) {
    return n < 10 ? '0' + n : String(n);
  }

  // Seconds as hh:mm:ss; hours keep counting past 99.
  function formatUptime(seconds) {
    const s = Math.max(0, Math.floor(num(seconds)));
    return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor((s % 3600) / 60)) + ':' + pad2(s % 60);
  }

  function isPublicRecord(record) {
    return String(record || '').trim().toLowerCase() === 'public';
  }

  // A hex fingerprint as upper-case pairs joined by colons.
  function fingerprintPairs(record) {
    const hex = String(record || '').replace(/[^0-9a-fA-F]/g, '').toUpperCase();
    const pairs = hex.match(/.{1,2}/g);
    return pairs ? pairs.join(':') : '';
  }

  // Trust values compare trimmed and ignoring case.
  function sameText(a, b) {
    return String(a || '').trim().toLowerCase() === String(b || '').trim().toLowerCase();
  }

  // "code: detail" split at the first colon; a message without one is all code.
  function splitCode(message) {
    const m = String(message == null ? '' : message);
    const i = m.indexOf(':');
    if (i < 0) return { code: m.trim(), detail: '' };
    return { code: m.slice(0, i).trim(), detail: m.slice(i + 1).trim() };
  }

  // ---- one-time-code cells -------------------------------------------------

  function emptyCells() {
    return new Array(OTP_CELLS).fill('');
  }

  function clampCell(i) {
    return Math.max(0, Math.min(OTP_CELLS - 1, i));
  }

  // Text typed into cell i: the cell keeps the last digit and the focus moves
  // on; text without a digit leaves the cell empty where it is.
  function otpType(cells, index, text) {
    const out = cells.slice();
    const digits = String(text || '').replace(/\D/g, '');
    if (!digits) {
      out[index] = '';
      return { cells: out, focus: index };
    }
    out[index] = digits[digits.length - 1];
    return { cells: out, focus: clampCell(index + 1) };
  }

  // Backspace in cell i: a full cell is emptied; an empty one empties the one
  // before it and moves there.
  function otpBackspace(cells, index) {
    const out = cells.slice();
    if (out[index]) {
      out[index] = '';
      return { cells: out, focus: index };
    }
    if (index === 0) return { cells: out, focus: 0 };
    out[index - 1] = '';
    return { cells: out, focus: index - 1 };
  }

  // Arrow keys and Home/End; null for any other key.
  function otpMove(index, key) {
    switch (key) {
      case 'ArrowLeft': return clampCell(index - 1);
      case 'ArrowRight': return clampCell(index + 1);
      case 'Home': return 0;
      case 'End': return OTP_CELLS - 1;
      default: return null;
    }
  }

  // A paste spreads its digits (up to six) over the cells; a whole code fills
  // from the first cell wherever it was pasted.
  function otpPaste(cells, index, text) {
    const digits = String(text || '').replace(/\D/g, '').slice(0, OTP_CELLS);
    const out = cells.slice();
    if (!digits) return { cells: out, focus: index };
    const start = digits.length >= OTP_CELLS ? 0 : index;
    let last = start;
    for (let k = 0; k < digits.length && start + k < OTP_CELLS; k++) {
      out[start + k] = digits[k];
      last = start + k;
    }
    return { cells: out, focus: clampCell(last + 1) };
  }

  function otpCode(cells) {
    return cells.join('').replace(/\D/g, '');
  }

  // ---- addresses ------------------------------------------------------------

  // The host of an address as typed: scheme, user, port and path removed.
  // IPv6 literals keep their brackets.
  function hostOf(address) {
    let a = String(address || '').trim();
    const scheme = a.match(/^[a-zA-Z][a-zA-Z0-9+.-]*:\/\//);
    if (scheme) a = a.slice(scheme[0].length);
    a = a.split(/[/?#]/)[0];
    const at = a.lastIndexOf('@');
    if (at >= 0) a = a.slice(at + 1);
    if (a.startsWith('[')) {
      const end = a.indexOf(']');
      return end > 0 ? a.slice(0, end + 1) : '';
    }
    const colon = a.indexOf(':');
    if (colon >= 0) a = a.slice(0, colon);
    return a;
  }

  function isIPLiteral(host) {
    if (host.startsWith('[')) return true;
    return /^\d{1,3}(\.\d{1,3}){3}$/.test(host);
  }

  // Suggestions for the VPN and PBX fields while the address is typed.
  function deriveServers(address) {
    const host = hostOf(address);
    if (!host) return null;
    if (host.includes('.') && !isIPLiteral(host)) return { vpn: 'vpn.' + host, pbx: host };
    return { vpn: host, pbx: host + ':443' };
  }

  // Host and port as the configuration records it (default port 443 left out).
  function authorityOf(address) {
    let a = String(address || '').trim();
    const scheme = a.match(/^[a-zA-Z][a-zA-Z0-9+.-]*:\/\//);
    if (scheme) a = a.slice(scheme[0].length);
    a = a.split(/[/?#]/)[0];
    const at = a.lastIndexOf('@');
    if (at >= 0) a = a.slice(at + 1);
    return a;
  }

  // ---- hub ------------------------------------------------------------------

  // Which tiles may be pressed, from the body's attributes (strings) and
  // whether the entitlements are known. `present` tells which section
  // modules were loaded (absent ones stay disabled).
  function tileStates(attrs, known, present) {
    const on = (k) => attrs[k] === '1';
    const has = (k) => !present || present[k] !== false;
    const t = {
      vpn: attrs.vpn !== '0' && on('set-up'),
      phone: attrs.phone !== '0' && on('phone-avail'),
      chat: on('chat') && has('chat'),
      contacts: on('groupware') && has('contacts'),
      calendar: on('groupware') && has('calendar'),
      notes: on('notes') && has('notes'),
      tasks: on('tasks') && has('tasks'),
      vault: on('vault') && has('vault'),
      files: on('drive') && has('files'),
    };
    if (!known) for (const k of Object.keys(t)) t[k] = false;
    return t;
  }

  // The hub's sentence when no tile is enabled: a dictionary key or ''.
  function hubSentence(tiles, setUp, answered) {
    if (Object.values(tiles).some(Boolean)) return '';
    if (setUp === '0') return 'home.emptySetUp';
    if (answered) return 'home.emptyAnswered';
    return 'home.emptyUnreached';
  }

  // Whether a view may be shown with these attributes.
  function viewAllowed(view, attrs) {
    switch (view) {
      case 'vpn': return attrs.vpn !== '0';
      case 'phone': return attrs.phone !== '0';
      case 'chat': return attrs.chat === '1';
      case 'contacts':
      case 'calendar': return attrs.groupware === '1';
      case 'notes': return attrs.notes === '1';
      case 'tasks': return attrs.tasks === '1';
      case 'vault': return attrs.vault === '1';
      case 'files': return attrs.drive === '1';
      default: return true;
    }
  }

  // The environment fault's dictionary key, from a configuration answer.
  function environmentFault(config) {
    if (!config) return '';
    if (config.service === false) return 'err.noService';
    if (config.openconnect === false) return 'err.noOpenconnect';
    if (config.keyring === false) return 'err.noKeyring';
    return '';
  }

  // The requested section of an address fragment "#view=<name>", or ''.
  function soleViewOf(hash) {
    const m = String(hash || '').match(/^#view=([a-z]+)$/);
    return m ? m[1] : '';
  }

  // A dictionary lookup with {name} placeholders; a missing key is the key.
  function translate(dict, lang, key, vars) {
    const table = dict[lang] || {};
    let s = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
    if (vars) {
      s = String(s).replace(/\{(\w+)\}/g, (m, name) => (Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m));
    }
    return s;
  }

  return {
    OTP_CELLS,
    formatRate,
    latencyValue,
    formatUptime,
    isPublicRecord,
    fingerprintPairs,
    sameText,
    splitCode,
    emptyCells,
    otpType,
    otpBackspace,
    otpMove,
    otpPaste,
    otpCode,
    hostOf,
    authorityOf,
    deriveServers,
    tileStates,
    hubSentence,
    viewAllowed,
    environmentFault,
    soleViewOf,
    translate,
  };
});
