// The call engine of the softphone: one SIP user agent (SIP.js, global SIPLIB)
// speaking over the local API's WebSocket relay, with WebRTC audio in the
// page. The view subscribes to snapshots of its state; nothing here touches
// the page beyond one hidden audio element.
(function (root, factory) {
  const made = factory();
  if (typeof module === 'object' && module.exports) module.exports = made;
  else {
    root.QueltPhone = made.create(root);
    root.QueltPhone.rules = made.rules;
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // ---- timing and negotiation ------------------------------------------------
  const ICE_GATHERING_MS = 500;
  const RENEGOTIATION_GATHERING_MS = 1; // 0 would mean "no time-out" to the library
  const BLF_EXPIRES_S = 180;
  const BLF_EVENT = 'dialog';
  const BLF_BODY = 'application/dialog-info+xml';
  const RECONNECT_LADDER_MS = [2000, 5000, 10000, 30000];
  const REFER_WAIT_MS = 30000;
  const TRANSFER_GRACE_MS = 4000;
  const OUTCOME_MS = 4000;
  const REGISTER_EXPIRES_S = 300;

  const DND_KEY = 'quelt.softphone.dnd';
  const AUDIO_KEY = 'quelt.phone.audio';
  const AUDIO_PREFS = ['outputDevice', 'inputDevice', 'outputVolume', 'inputVolume'];

  // ---- pure rules (also run under node) ---------------------------------------
  function dialChars(text) {
    return String(text == null ? '' : text).replace(/[^0-9*#+]/g, '');
  }

  function ladderDelay(index) {
    const i = Math.max(0, Math.min(index | 0, RECONNECT_LADDER_MS.length - 1));
    return RECONNECT_LADDER_MS[i];
  }

  // Why an outgoing call was refused, from its final SIP status.
  function outcomeFor(status, rang) {
    switch (status) {
      case 486: case 600: return 'busy';
      case 404: case 604: return 'notFound';
      case 484: return 'incomplete';
      case 480: return rang ? 'noAnswer' : 'unreachable';
      case 408: return 'noAnswer';
      case 403: case 603: return 'rejected';
      case 488: case 500: case 502: case 503: case 504: return 'unavailable';
      default: return 'failed';
    }
  }

  // A small XML reader, strict enough to tell a broken body from a good one:
  // elements with their local names, attributes ignored, text kept.
  function parseXml(text) {
    const src = String(text);
    const rootEl = { name: '#root', children: [], text: '' };
    const stack = [rootEl];
    const re = /<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!\[CDATA\[([\s\S]*?)\]\]>|<!DOCTYPE[^>]*>|<\/\s*([A-Za-z_][\w.:-]*)\s*>|<([A-Za-z_][\w.:-]*)((?:\s+[A-Za-z_][\w.:-]*\s*=\s*(?:"[^"<]*"|'[^'<]*'))*)\s*(\/?)>|([^<]+)|(<)/g;
    let m;
    while ((m = re.exec(src)) !== null) {
      const top = stack[stack.length - 1];
      if (m[7]) throw new Error('malformed markup');
      if (m[1] !== undefined) top.text += m[1];
      else if (m[2]) {
        const name = m[2].replace(/^.*:/, '');
        if (stack.length < 2 || top.name !== name) throw new Error('mismatched </' + m[2] + '>');
        stack.pop();
      } else if (m[3]) {
        const el = { name: m[3].replace(/^.*:/, ''), children: [], text: '' };
        if (stack.length === 1 && rootEl.children.length) throw new Error('two root elements');
        top.children.push(el);
        if (!m[5]) stack.push(el);
      } else if (m[6]) {
        if (stack.length === 1 && m[6].trim()) throw new Error('text outside the root');
        top.text += m[6];
      }
    }
    if (stack.length !== 1 || rootEl.children.length !== 1) throw new Error('unclosed or missing root');
    return rootEl.children[0];
  }

  // The state a BLF key shows for one dialog-info body (RFC 4235).
  function blfStateOf(body) {
    if (body == null || String(body).trim() === '') return 'unknown';
    let doc;
    try {
      doc = parseXml(body);
    } catch (e) {
      return 'unknown';
    }
    if (doc.name !== 'dialog-info') return 'unknown';
    const states = doc.children
      .filter((c) => c.name === 'dialog')
      .map((d) => {
        const st = d.children.find((c) => c.name === 'state');
        return st ? st.text.trim().toLowerCase() : '';
      });
    if (!states.length) return 'idle';
    if (states.includes('confirmed')) return 'busy';
    if (states.some((s) => s === 'early' || s === 'proceeding' || s === 'trying')) return 'ringing';
    return 'idle';
  }

  // The user part of a SIP URI text, or the text itself.
  function userOf(uri) {
    const m = /^sips?:([^@;>]+)@/i.exec(String(uri || ''));
    return m ? decodeURIComponent(m[1]) : String(uri || '');
  }

  function clampVolume(v) {
    const n = Number(v);
    if (!isFinite(n)) return 1;
    return Math.max(0, Math.min(1, n / 100));
  }

  const rules = { dialChars, ladderDelay, outcomeFor, blfStateOf, parseXml, userOf, clampVolume, RECONNECT_LADDER_MS };

  // ---- the engine ---------------------------------------------------------------
  function create(win) {
    const SIP = () => win.SIPLIB;
    const storage = (() => {
      try {
        return win.localStorage || null;
      } catch (e) {
        return null;
      }
    })();
    const read = (k) => {
      try {
        return storage ? storage.getItem(k) : null;
      } catch (e) {
        return null;
      }
    };
    const write = (k, v) => {
      try {
        if (storage) storage.setItem(k, v);
      } catch (e) {
        /* kept for this page only */
      }
    };
    const log = (...a) => {
      if (win.console && win.console.warn) win.console.warn('phone:', ...a);
    };

    const defaults = () => ({ outputDevice: '', inputDevice: '', outputVolume: 100, inputVolume: 100, blf: [] });
    let prefs = defaults();
    try {
      const saved = JSON.parse(read(AUDIO_KEY) || 'null');
      if (saved && typeof saved === 'object') for (const k of AUDIO_PREFS) if (k in saved) prefs[k] = saved[k];
    } catch (e) {
      /* unreadable choices: defaults */
    }

    let config = null;
    const state = {
      reg: 'idle', call: 'none', peer: '', peerName: '',
      muted: false, dnd: read(DND_KEY) === '1', held: false, holdPending: false, seconds: 0,
      transfer: 'none', transferPeer: '', transferAnswered: false, transferRefused: false, transferPending: false,
      waiting: false, waitingName: '', parked: false, parkedName: '',
      outputs: [], inputs: [], audioBlocked: false, blfStates: {},
      extension: '', displayName: '', error: '',
      outcome: '', outcomeCode: 0, outcomePeer: '',
    };

    let generation = 0;
    let ua = null;
    let registerer = null;
    let retry = null; // {timer, kind: 'register' | 'rebuild'}
    let ladderIndex = 0;
    let settled = false; // the secret was refused: no attempts until the next start

    let cur = null; // the call on screen
    let waitingLeg = null;
    let parkedLeg = null;
    let consult = null; // the consultation leg of an attended transfer
    let referTimer = null;
    let graceTimer = null;
    let outcomeTimer = null;
    let tickTimer = null;
    const captures = new Map(); // session description handler -> capture
    const listeners = new Set();
    let blfSubs = new Map(); // number -> subscriber
    let blfKey = '';
    let audioEl = null;

    // ---- snapshots ----
    function snapshot() {
      const s = Object.assign({}, state);
      s.outputs = state.outputs.map((d) => Object.assign({}, d));
      s.inputs = state.inputs.map((d) => Object.assign({}, d));
      s.blfStates = Object.assign({}, state.blfStates);
      return s;
    }
    function emit() {
      const snap = snapshot();
      for (const l of Array.from(listeners)) {
        try {
          l(snap);
        } catch (e) {
          /* a throwing listener is ignored */
        }
      }
    }
    function set(patch) {
      Object.assign(state, patch);
      emit();
    }

    // ---- microphone capture ----
    function audioContextClass() {
      return win.AudioContext || win.webkitAudioContext || null;
    }
    async function openMic() {
      const md = win.navigator && win.navigator.mediaDevices;
      if (!md || !md.getUserMedia) throw new Error('no microphone access in this page');
      let raw = null;
      if (prefs.inputDevice) {
        try {
          raw = await md.getUserMedia({ audio: { deviceId: { exact: prefs.inputDevice } }, video: false });
        } catch (e) {
          raw = null;
        }
      }
      if (!raw) raw = await md.getUserMedia({ audio: true, video: false });
      const cap = { raw, stream: raw, ctx: null, gain: null };
      const AC = audioContextClass();
      try {
        if (!AC) throw new Error('no audio graph');
        cap.ctx = new AC();
        const src = cap.ctx.createMediaStreamSource(raw);
        cap.gain = cap.ctx.createGain();
        cap.gain.gain.value = clampGain(prefs.inputVolume);
        const dest = cap.ctx.createMediaStreamDestination();
        src.connect(cap.gain);
        cap.gain.connect(dest);
        cap.stream = dest.stream;
        if (cap.ctx.state === 'suspended' && cap.ctx.resume) cap.ctx.resume().catch(() => {});
      } catch (e) {
        if (cap.ctx) cap.ctx.close().catch(() => {});
        cap.ctx = null;
        cap.gain = null;
        cap.stream = raw;
      }
      for (const t of cap.stream.getAudioTracks()) t.enabled = !state.muted;
      return cap;
    }
    function clampGain(v) {
      const n = Number(v);
      return isFinite(n) ? Math.max(0, n / 100) : 1;
    }
    function releaseCapture(cap) {
      if (!cap) return;
      for (const s of [cap.raw, cap.stream]) {
        if (s) for (const t of s.getTracks()) t.stop();
      }
      if (cap.ctx) cap.ctx.close().catch(() => {});
    }
    function releaseHandler(sdh) {
      const cap = captures.get(sdh);
      captures.delete(sdh);
      releaseCapture(cap);
    }

    function sdhFactory() {
      const base = SIP().Web.defaultSessionDescriptionHandlerFactory((constraints, sdh) => {
        if (!constraints.audio) return Promise.resolve(new win.MediaStream());
        return openMic().then((cap) => {
          if (sdh.__closed) {
            releaseCapture(cap);
            throw new Error('the call ended while the microphone was opening');
          }
          releaseHandler(sdh);
          captures.set(sdh, cap);
          return cap.stream;
        });
      });
      return (session, options) => {
        const sdh = base(session, options);
        const close = sdh.close.bind(sdh);
        sdh.close = () => {
          sdh.__closed = true;
          releaseHandler(sdh);
          return close();
        };
        sdh.peerConnectionDelegate = {
          ontrack: () => {
            if (cur && cur.session === session) bindRemote(cur);
          },
        };
        return sdh;
      };
    }

    // ---- remote audio ----
    function audio() {
      if (audioEl) return audioEl;
      const doc = win.document;
      if (!doc) return null;
      audioEl = doc.createElement('audio');
      audioEl.hidden = true;
      audioEl.autoplay = true;
      audioEl.setAttribute('data-phone-audio', '');
      (doc.body || doc.documentElement).appendChild(audioEl);
      return audioEl;
    }
    function applyOutput() {
      const el = audio();
      if (!el) return;
      el.volume = clampVolume(prefs.outputVolume);
      if (typeof el.setSinkId === 'function') {
        const want = prefs.outputDevice && state.outputs.some((d) => d.deviceId === prefs.outputDevice) ? prefs.outputDevice : '';
        if (el.sinkId !== want) el.setSinkId(want).catch(() => el.setSinkId('').catch(() => {}));
      }
    }
    function bindRemote(leg) {
      const sdh = leg && leg.session && leg.session.sessionDescriptionHandler;
      const el = audio();
      if (!sdh || !el || !sdh.remoteMediaStream) return;
      if (el.srcObject !== sdh.remoteMediaStream) el.srcObject = sdh.remoteMediaStream;
      applyOutput();
      play();
    }
    function play() {
      const el = audio();
      if (!el || !el.srcObject) return;
      const p = el.play();
      if (p && p.then) {
        p.then(() => {
          if (state.audioBlocked) set({ audioBlocked: false });
        }).catch((e) => {
          if (e && e.name === 'NotAllowedError' && !state.audioBlocked) set({ audioBlocked: true });
        });
      }
    }
    function detachRemote() {
      if (audioEl) {
        audioEl.pause();
        audioEl.srcObject = null;
      }
    }

    // ---- helpers ----
    const stale = (gen) => gen !== generation;
    function clearTimer(t) {
      if (t) clearTimeout(t);
      return null;
    }
    function legSenders(leg) {
      const sdh = leg && leg.session && leg.session.sessionDescriptionHandler;
      const pc = sdh && sdh.peerConnection;
      return pc ? pc.getSenders().filter((s) => s.track && s.track.kind === 'audio') : [];
    }
    function applyMute() {
      for (const leg of [cur, consult, parkedLeg]) for (const s of legSenders(leg)) s.track.enabled = !state.muted;
      for (const cap of captures.values()) for (const t of cap.stream.getAudioTracks()) t.enabled = !state.muted;
    }
    function targetURI(number) {
      return SIP().UserAgent.makeURI('sip:' + number + '@' + config.domain);
    }
    function inviteOptions() {
      return { constraints: { audio: true, video: false }, iceGatheringTimeout: ICE_GATHERING_MS };
    }
    function startTick() {
      if (tickTimer) return;
      tickTimer = setInterval(() => {
        if (cur && cur.established) set({ seconds: Math.floor((Date.now() - cur.establishedAt) / 1000) });
      }, 1000);
    }
    function stopTick() {
      if (tickTimer) clearInterval(tickTimer);
      tickTimer = null;
    }
    function peerOf(session) {
      const id = session.remoteIdentity;
      const user = id && id.uri ? id.uri.user || '' : '';
      const name = id && id.displayName ? String(id.displayName) : '';
      return { peer: user || name, peerName: name };
    }

    // ---- outcome ----
    function setOutcome(status, leg) {
      outcomeTimer = clearTimer(outcomeTimer);
      Object.assign(state, { outcome: outcomeFor(status, leg.rang), outcomeCode: status, outcomePeer: leg.peer });
      outcomeTimer = setTimeout(() => dismissOutcome(), OUTCOME_MS);
    }
    function dismissOutcome() {
      outcomeTimer = clearTimer(outcomeTimer);
      if (!state.outcome) return;
      set({ outcome: '', outcomeCode: 0, outcomePeer: '' });
    }

    // ---- call legs ----
    function watchLeg(leg) {
      leg.session.stateChange.addListener((s) => {
        if (stale(leg.gen)) return;
        const S = SIP().SessionState;
        if (s === S.Establishing) {
          if (leg === cur) bindRemote(leg);
        } else if (s === S.Established) {
          legEstablished(leg);
        } else if (s === S.Terminated) {
          if (leg.outgoing && !leg.established) setTimeout(() => legEnded(leg), 0);
          else legEnded(leg);
        }
      });
      leg.session.delegate = {
        onRefer: (referral) => transferred(leg, referral),
      };
    }
    function legEstablished(leg) {
      leg.established = true;
      leg.establishedAt = Date.now();
      if (leg.replacing) return transferAnswered(leg);
      if (leg === cur) {
        set({ call: 'active', seconds: 0 });
        startTick();
        bindRemote(leg);
        applyMute();
        refreshDevices();
      } else if (leg === consult) {
        applyMute();
        set({ transferAnswered: true });
      }
    }

    function legEnded(leg) {
      if (leg.ended) return;
      leg.ended = true;
      if (stale(leg.gen)) return;
      if (leg === waitingLeg) {
        waitingLeg = null;
        set({ waiting: false, waitingName: '' });
        return;
      }
      if (leg === parkedLeg) {
        parkedLeg = null;
        set({ parked: false, parkedName: '' });
        return;
      }
      if (leg === consult) {
        consult = null;
        if (state.transfer === 'consulting') {
          // The consultation ended on its own: back to composing a target.
          set({ transfer: 'dialing', transferPeer: '', transferAnswered: false });
        }
        return;
      }
      if (leg !== cur) return;
      // The call on screen ended.
      if (consult && state.transferPending) return; // the settle grace decides
      if (consult) {
        // The caller hung up during the consultation: the consultation becomes the call.
        cur = consult;
        consult = null;
        referTimer = clearTimer(referTimer);
        Object.assign(state, {
          transfer: 'none', transferPeer: '', transferAnswered: false, transferRefused: false, transferPending: false,
          peer: cur.peer, peerName: cur.peerName, held: false, holdPending: false,
          call: cur.established ? 'active' : 'outgoing',
        });
        if (cur.established) {
          cur.establishedAt = cur.establishedAt || Date.now();
          bindRemote(cur);
        }
        emit();
        return;
      }
      endCurrent();
    }

    function endCurrent() {
      stopTick();
      cur = null;
      if (parkedLeg && parkedLeg.session.state === SIP().SessionState.Established) {
        // The parked caller comes back, shown held until the resume is answered.
        cur = parkedLeg;
        parkedLeg = null;
        Object.assign(state, {
          call: 'active', peer: cur.peer, peerName: cur.peerName, held: true, holdPending: false,
          parked: false, parkedName: '', transfer: 'none', transferPeer: '', transferAnswered: false,
          transferRefused: false, transferPending: false, seconds: Math.floor((Date.now() - cur.establishedAt) / 1000),
        });
        startTick();
        emit();
        setHold(false);
        return;
      }
      if (waitingLeg) {
        cur = waitingLeg;
        waitingLeg = null;
        detachRemote();
        Object.assign(state, {
          call: 'incoming', peer: cur.peer, peerName: cur.peerName, waiting: false, waitingName: '',
          held: false, holdPending: false, seconds: 0, transfer: 'none', transferPeer: '',
          transferAnswered: false, transferRefused: false, transferPending: false,
        });
        emit();
        return;
      }
      clearCalls();
      emit();
    }

    // Drops every call and the timers around them, without emitting.
    function clearCalls() {
      stopTick();
      referTimer = clearTimer(referTimer);
      graceTimer = clearTimer(graceTimer);
      for (const leg of [cur, consult, parkedLeg, waitingLeg]) {
        if (leg) {
          leg.ended = true;
          leg.userHungUp = true;
          endSession(leg, 486);
        }
      }
      cur = consult = parkedLeg = waitingLeg = null;
      detachRemote();
      for (const sdh of Array.from(captures.keys())) releaseHandler(sdh);
      Object.assign(state, {
        call: 'none', peer: '', peerName: '', held: false, holdPending: false, seconds: 0,
        transfer: 'none', transferPeer: '', transferAnswered: false, transferRefused: false, transferPending: false,
        waiting: false, waitingName: '', parked: false, parkedName: '', audioBlocked: false,
      });
    }

    // Ends one session whatever its state: reject, cancel or BYE.
    function endSession(leg, rejectCode) {
      const s = leg.session;
      const S = SIP().SessionState;
      try {
        if (s.state === S.Terminated || s.state === S.Terminating) return;
        if (typeof s.reject === 'function' && s.state !== S.Established) {
          s.reject({ statusCode: rejectCode || 486 }).catch(() => {});
        } else if (typeof s.cancel === 'function' && s.state !== S.Established) {
          s.cancel().catch(() => {});
        } else if (s.state === S.Established) {
          s.bye().catch(() => {});
        }
      } catch (e) {
        /* already going */
      }
    }

    // ---- incoming ----
    function onInvite(invitation, gen) {
      if (stale(gen)) {
        invitation.reject({ statusCode: 480 }).catch(() => {});
        return;
      }
      const who = peerOf(invitation);
      const leg = { session: invitation, gen, outgoing: false, peer: who.peer, peerName: who.peerName };
      // An attended transfer replacing a call of ours is taken at once.
      const replacee = invitation.replacee;
      if (replacee) {
        const old = [cur, consult, parkedLeg].find((l) => l && l.session === replacee);
        if (old) {
          watchLeg(leg);
          if (old === cur) {
            cur = leg;
            old.ended = true;
            Object.assign(state, { peer: leg.peer, peerName: leg.peerName });
          } else if (old === consult) {
            consult = leg;
            old.ended = true;
          } else {
            parkedLeg = leg;
            old.ended = true;
          }
          invitation.accept({ sessionDescriptionHandlerOptions: inviteOptions() }).catch(() => legEnded(leg));
          emit();
          return;
        }
      }
      if (state.dnd) {
        invitation.reject({ statusCode: 486 }).catch(() => {});
        return;
      }
      if (cur) {
        const mayWait = state.call === 'active' && state.transfer === 'none' && !state.holdPending && !waitingLeg && !parkedLeg;
        if (!mayWait) {
          invitation.reject({ statusCode: 486 }).catch(() => {});
          return;
        }
        waitingLeg = leg;
        watchLeg(leg);
        set({ waiting: true, waitingName: leg.peerName || leg.peer });
        return;
      }
      cur = leg;
      watchLeg(leg);
      dismissOutcomeQuiet();
      set({ call: 'incoming', peer: leg.peer, peerName: leg.peerName, held: false, holdPending: false, seconds: 0, muted: state.muted });
    }
    function dismissOutcomeQuiet() {
      outcomeTimer = clearTimer(outcomeTimer);
      Object.assign(state, { outcome: '', outcomeCode: 0, outcomePeer: '' });
    }

    // The other side asked us to call someone else (blind or attended transfer).
    function transferred(leg, referral) {
      if (stale(leg.gen) || leg !== cur) {
        referral.reject().catch(() => {});
        return;
      }
      referral.accept().then(() => {
        if (stale(leg.gen)) return;
        const inviter = referral.makeInviter({ sessionDescriptionHandlerOptions: inviteOptions(), earlyMedia: true });
        const next = { session: inviter, gen: leg.gen, outgoing: true, peer: userOf(String(referral.referTo.uri)), peerName: '', replacing: leg };
        watchLeg(next);
        inviter.invite().catch(() => {});
      }).catch(() => {});
    }
    // A call made for a transfer answered: it takes the place of the old one,
    // which is closed once the library has told the transferor.
    function transferAnswered(next) {
      const old = next.replacing;
      next.replacing = null;
      if (old !== cur || old.ended) {
        endSession(next);
        return;
      }
      old.ended = true;
      cur = next;
      const who = peerOf(next.session);
      if (who.peerName) next.peerName = who.peerName;
      Object.assign(state, { call: 'active', peer: next.peer, peerName: next.peerName, held: false, holdPending: false, seconds: 0 });
      emit();
      startTick();
      bindRemote(next);
      applyMute();
      setTimeout(() => endSession(old), 1000);
    }

    // ---- outgoing ----
    function place(number) {
      const digits = dialChars(number);
      if (!ua || !config || !digits) return false;
      if (cur && state.transfer !== 'dialing') return false;
      let uri;
      try {
        uri = targetURI(digits);
      } catch (e) {
        uri = null;
      }
      if (!uri) return false;
      const gen = generation;
      const inviter = new (SIP().Inviter)(ua, uri, { sessionDescriptionHandlerOptions: inviteOptions(), earlyMedia: true });
      const leg = { session: inviter, gen, outgoing: true, peer: digits, peerName: '', rang: false };
      watchLeg(leg);
      if (cur) {
        consult = leg;
        set({ transfer: 'consulting', transferPeer: digits, transferAnswered: false, transferRefused: false });
      } else {
        cur = leg;
        dismissOutcomeQuiet();
        set({ call: 'outgoing', peer: digits, peerName: '', held: false, holdPending: false, seconds: 0 });
      }
      const final = (resp) => {
        if (stale(gen) || leg.userHungUp || leg !== cur) return;
        const code = resp && resp.message ? resp.message.statusCode : 0;
        if (code >= 300) setOutcome(code, leg);
      };
      inviter
        .invite({
          requestDelegate: {
            onProgress: (resp) => {
              const code = resp && resp.message ? resp.message.statusCode : 0;
              if (code === 180 || code === 183) leg.rang = true;
              if (leg === cur && !stale(gen)) bindRemote(leg);
            },
            onReject: final,
            onRedirect: final,
          },
        })
        .then(() => applyMute())
        .catch((e) => {
          if (stale(gen)) return;
          log('call failed', e && e.message);
          legEnded(leg);
        });
      return true;
    }

    function answer() {
      if (!cur || state.call !== 'incoming' || cur.answering) return false;
      const leg = cur;
      leg.answering = true;
      leg.session.accept({ sessionDescriptionHandlerOptions: inviteOptions() }).catch((e) => {
        log('answer failed', e && e.message);
        endSession(leg, 480);
        legEnded(leg);
      });
      return true;
    }

    // Drops the consultation leg (its microphone at once) and the transfer state.
    function dropConsultation() {
      const c = consult;
      consult = null;
      if (c) {
        c.ended = true;
        c.userHungUp = true;
        endSession(c);
        releaseLeg(c);
      }
      referTimer = clearTimer(referTimer);
      Object.assign(state, { transfer: 'none', transferPeer: '', transferAnswered: false, transferRefused: false, transferPending: false });
    }
    function hangup() {
      if (consult && (state.transfer === 'consulting' || state.transfer === 'dialing')) dropConsultation();
      if (!cur) {
        emit();
        return false;
      }
      const leg = cur;
      leg.userHungUp = true;
      if (!leg.outgoing && !leg.established) leg.session.reject({ statusCode: 486 }).catch(() => {});
      else if (leg.outgoing && !leg.established) leg.session.cancel().catch(() => legEnded(leg));
      else leg.session.bye().catch(() => legEnded(leg));
      if (state.transfer === 'dialing') Object.assign(state, { transfer: 'none', transferPeer: '' });
      emit();
      return true;
    }
    function releaseLeg(leg) {
      const sdh = leg.session && leg.session.sessionDescriptionHandler;
      if (sdh) releaseHandler(sdh);
    }

    // ---- mute, DTMF, DND ----
    function setMuted(on) {
      state.muted = !!on;
      applyMute();
      emit();
    }
    function sendDtmf(key) {
      const k = String(key || '').toUpperCase();
      if (!/^[0-9A-D*#]$/.test(k)) return false;
      let leg = null;
      if (state.transfer !== 'none') leg = consult && consult.established ? consult : null;
      else leg = cur && cur.established ? cur : null;
      if (!leg) return false;
      const sdh = leg.session.sessionDescriptionHandler;
      if (sdh && sdh.sendDtmf && sdh.sendDtmf(k, { duration: 100 })) return true;
      leg.session
        .info({ requestOptions: { body: { contentDisposition: 'render', contentType: 'application/dtmf-relay', content: 'Signal=' + k + '\r\nDuration=100' } } })
        .catch(() => {});
      return true;
    }
    function setDnd(on) {
      state.dnd = !!on;
      write(DND_KEY, state.dnd ? '1' : '0');
      emit();
    }

    // ---- hold ----
    // A re-INVITE on one leg; resolves whether the PBX agreed.
    function reinvite(leg, hold) {
      return new Promise((resolve) => {
        const s = leg.session;
        if (s.state !== SIP().SessionState.Established) return resolve(false);
        const opts = { hold, constraints: { audio: true, video: false }, iceGatheringTimeout: RENEGOTIATION_GATHERING_MS };
        s.sessionDescriptionHandlerOptionsReInvite = opts;
        let done = false;
        const finish = (ok) => {
          if (done) return;
          done = true;
          resolve(ok);
        };
        leg.pendingFinish = finish;
        s.invite({
          sessionDescriptionHandlerOptions: opts,
          requestDelegate: { onAccept: () => finish(true), onReject: () => finish(false) },
        }).catch(() => finish(false));
        const off = s.stateChange.addListener((st) => {
          if (st === SIP().SessionState.Terminated) finish(false);
        });
        void off;
      });
    }
    async function setHold(on) {
      if (!cur || state.call !== 'active' || state.holdPending) return false;
      const leg = cur;
      const gen = generation;
      set({ holdPending: true });
      const ok = await reinvite(leg, !!on);
      if (stale(gen)) return false;
      if (leg === cur) {
        Object.assign(state, { holdPending: false });
        if (ok) {
          state.held = !!on;
          if (!on) bindRemote(leg);
        }
        emit();
      }
      return ok;
    }

    // Parks the current call (hold) without showing it held: used before
    // answering a waiting call and before a consultation.
    async function park(leg) {
      Object.assign(state, { holdPending: true });
      emit();
      const ok = await reinvite(leg, true);
      state.holdPending = false;
      return ok;
    }

    // ---- call waiting ----
    async function answerWaiting() {
      if (!waitingLeg || !cur || state.call !== 'active' || state.holdPending) return false;
      const first = cur;
      const gen = generation;
      const ok = await park(first);
      if (stale(gen)) return false;
      if (!ok) {
        emit();
        return false;
      }
      if (!waitingLeg || waitingLeg.ended) {
        // The waiting caller gave up meanwhile: the first call comes back.
        emit();
        await setHold(false);
        return false;
      }
      const next = waitingLeg;
      waitingLeg = null;
      parkedLeg = first;
      cur = next;
      stopTick();
      // Answered at once: the screen shows the new caller, not a second ring.
      Object.assign(state, {
        waiting: false, waitingName: '', parked: true, parkedName: first.peerName || first.peer,
        call: 'active', peer: next.peer, peerName: next.peerName, held: false, seconds: 0,
      });
      emit();
      next.answering = true;
      next.session.accept({ sessionDescriptionHandlerOptions: inviteOptions() }).catch(() => {
        endSession(next, 480);
        legEnded(next);
      });
      return true;
    }
    function rejectWaiting() {
      if (!waitingLeg) return false;
      const leg = waitingLeg;
      waitingLeg = null;
      leg.ended = true;
      leg.session.reject({ statusCode: 486 }).catch(() => {});
      set({ waiting: false, waitingName: '' });
      return true;
    }
    async function swapCalls() {
      if (!cur || !parkedLeg || state.call !== 'active' || state.holdPending || state.transfer !== 'none') return false;
      const a = cur;
      const b = parkedLeg;
      const gen = generation;
      const ok = await park(a);
      if (stale(gen)) return false;
      if (!ok || a !== cur) {
        emit();
        return false;
      }
      parkedLeg = a;
      cur = b;
      Object.assign(state, {
        parked: true, parkedName: a.peerName || a.peer, peer: b.peer, peerName: b.peerName, held: true,
        seconds: Math.floor((Date.now() - (b.establishedAt || Date.now())) / 1000),
      });
      emit();
      return setHold(false);
    }

    // ---- transfer ----
    async function startTransfer() {
      if (!cur || state.call !== 'active' || state.holdPending || parkedLeg || state.transfer !== 'none') return false;
      const leg = cur;
      const gen = generation;
      const ok = state.held ? true : await park(leg);
      if (stale(gen) || leg !== cur) return false;
      if (!ok) {
        emit();
        return false;
      }
      state.held = true;
      set({ transfer: 'dialing', transferPeer: '', transferAnswered: false, transferRefused: false, transferPending: false });
      return true;
    }

    // With a consultation that answered: REFER with Replaces (attended). While
    // still composing, with a number: a REFER to that number (blind).
    function completeTransfer(number) {
      if (!cur || state.transferPending) return false;
      let target = null;
      if (state.transfer === 'consulting' && consult && consult.established && consult.session.dialog) target = consult.session;
      else if (state.transfer === 'dialing' && dialChars(number)) target = targetURI(dialChars(number));
      if (!target) return false;
      const leg = cur;
      const gen = generation;
      set({ transferPending: true, transferRefused: false, transferPeer: state.transferPeer || dialChars(number) });
      let finished = false;
      const refused = () => {
        if (finished || stale(gen)) return;
        finished = true;
        referTimer = clearTimer(referTimer);
        if (!cur) return;
        Object.assign(state, { transferPending: false, transferRefused: true });
        if (!consult) Object.assign(state, { transfer: 'dialing' });
        emit();
      };
      const done = () => {
        if (finished || stale(gen)) return;
        finished = true;
        referTimer = clearTimer(referTimer);
        const legs = [leg, consult].filter(Boolean);
        consult = null;
        Object.assign(state, { transfer: 'none', transferPeer: '', transferAnswered: false, transferRefused: false, transferPending: false });
        emit();
        graceTimer = clearTimer(graceTimer);
        graceTimer = setTimeout(() => {
          graceTimer = null;
          if (stale(gen)) return;
          for (const l of legs) {
            if (!l.ended) {
              l.userHungUp = true;
              endSession(l);
            }
          }
          if (cur === leg && !leg.ended) legEnded(leg);
        }, TRANSFER_GRACE_MS);
      };
      referTimer = setTimeout(refused, REFER_WAIT_MS);
      leg.session
        .refer(target, {
          requestDelegate: { onReject: refused },
          onNotify: (notification) => {
            try {
              notification.accept();
            } catch (e) {
              /* answered anyway by the library */
            }
            const body = String((notification.request && notification.request.body) || '');
            const m = /^SIP\/2\.0\s+(\d{3})/.exec(body);
            if (!m) return;
            const code = Number(m[1]);
            if (code >= 300) refused();
            else if (code >= 200) done();
          },
        })
        .catch(refused);
      return true;
    }

    async function cancelTransfer() {
      if (state.transfer === 'none' || !cur) return false;
      dropConsultation();
      if (cur.ended || cur.session.state !== SIP().SessionState.Established) {
        clearCalls();
        emit();
        return true;
      }
      emit();
      await setHold(false);
      return true;
    }

    // ---- devices ----
    async function refreshDevices() {
      const md = win.navigator && win.navigator.mediaDevices;
      if (!md || !md.enumerateDevices) return;
      try {
        const list = await md.enumerateDevices();
        const pick = (kind) => list.filter((d) => d.kind === kind).map((d) => ({ deviceId: d.deviceId, label: d.label || '' }));
        set({ outputs: pick('audiooutput'), inputs: pick('audioinput') });
        applyOutput();
      } catch (e) {
        /* devices stay as they were */
      }
    }

    // ---- BLF ----
    function blfNumbers() {
      const list = Array.isArray(prefs.blf) ? prefs.blf : [];
      const seen = [];
      for (const k of list) {
        if (!k || k.kind !== 'extension') continue;
        const n = dialChars(k.number);
        if (n && !seen.includes(n)) seen.push(n);
      }
      return seen;
    }
    function stopBlf() {
      for (const sub of blfSubs.values()) {
        try {
          sub.dispose().catch(() => {});
        } catch (e) {
          /* gone */
        }
      }
      blfSubs = new Map();
      blfKey = '';
      state.blfStates = {};
    }
    function startBlf(force) {
      const numbers = blfNumbers();
      const key = numbers.slice().sort().join(',');
      if (!force && key === blfKey && blfSubs.size === numbers.length) return;
      stopBlf();
      blfKey = key;
      if (!ua || state.reg !== 'registered') return;
      const gen = generation;
      for (const n of numbers) {
        state.blfStates[n] = 'unknown';
        let sub;
        try {
          sub = new (SIP().Subscriber)(ua, targetURI(n), BLF_EVENT, { expires: BLF_EXPIRES_S, extraHeaders: ['Accept: ' + BLF_BODY] });
        } catch (e) {
          continue;
        }
        blfSubs.set(n, sub);
        sub.delegate = {
          onNotify: (notification) => {
            try {
              notification.accept();
            } catch (e) {
              /* the state still counts */
            }
            if (stale(gen) || blfSubs.get(n) !== sub) return;
            state.blfStates[n] = blfStateOf(notification.request && notification.request.body);
            emit();
          },
        };
        sub.stateChange.addListener((s) => {
          if (stale(gen) || blfSubs.get(n) !== sub) return;
          if (s === SIP().SubscriptionState.Terminated && state.blfStates[n] !== 'unknown') {
            state.blfStates[n] = 'unknown';
            emit();
          }
        });
        sub.subscribe().catch(() => {
          if (stale(gen) || blfSubs.get(n) !== sub) return;
          state.blfStates[n] = 'unknown';
          emit();
        });
      }
      emit();
    }

    // ---- registration ----
    function scheduleRetry(kind, gen) {
      if (settled || stale(gen)) return;
      if (retry) {
        if (retry.kind === 'rebuild' || kind === 'register') return; // never downgraded
        retry.kind = 'rebuild';
        return;
      }
      const delay = ladderDelay(ladderIndex);
      ladderIndex++;
      const r = { kind, timer: null };
      r.timer = setTimeout(() => {
        if (retry !== r || stale(gen)) return;
        retry = null;
        if (r.kind === 'rebuild') rebuild(gen);
        else registerAgain(gen);
      }, delay);
      retry = r;
    }
    function cancelRetry() {
      if (retry) clearTimeout(retry.timer);
      retry = null;
    }
    function registerAgain(gen) {
      if (!registerer || !ua || !ua.isConnected()) return scheduleRetry('rebuild', gen);
      sendRegister(gen, true);
    }
    function sendRegister(gen, isRetry) {
      try {
        registerer
          .register({
            requestDelegate: {
              onReject: (resp) => {
                if (stale(gen)) return;
                const code = resp && resp.message ? resp.message.statusCode : 0;
                if (code === 401 || code === 403 || code === 407) {
                  cancelRetry();
                  settled = true;
                  set({ reg: 'failed', error: 'the phone server refused the extension (' + code + ')' });
                  stopBlf();
                  return;
                }
                set({ reg: 'connecting', error: 'registration refused (' + code + ')' });
                scheduleRetry('register', gen);
              },
            },
          })
          .catch((e) => {
            if (stale(gen)) return;
            set({ reg: isRetry ? 'connecting' : 'failed', error: (e && e.message) || 'registration failed' });
            scheduleRetry('rebuild', gen);
          });
      } catch (e) {
        set({ reg: 'failed', error: (e && e.message) || 'registration failed' });
        scheduleRetry('rebuild', gen);
      }
    }

    function buildAgent(gen) {
      const S = SIP();
      const uri = S.UserAgent.makeURI('sip:' + config.extension + '@' + config.domain);
      if (!uri || !config.extension || !config.domain) {
        set({ reg: 'failed', error: 'invalid extension' });
        return false;
      }
      const agent = new S.UserAgent({
        uri,
        displayName: config.displayName,
        authorizationUsername: config.extension,
        authorizationPassword: config.password,
        transportOptions: { server: config.wsUrl, traceSip: false },
        sessionDescriptionHandlerFactory: sdhFactory(),
        sessionDescriptionHandlerFactoryOptions: {
          iceGatheringTimeout: ICE_GATHERING_MS,
          peerConnectionConfiguration: { iceServers: config.iceServers },
        },
        sipExtensionReplaces: S.SIPExtension.Supported,
        logBuiltinEnabled: false,
        logLevel: 'error',
        userAgentString: 'QueltClient/1.0 (softphone)',
        delegate: {
          onInvite: (inv) => onInvite(inv, gen),
          onDisconnect: (error) => {
            if (stale(gen) || settled) return;
            if (error) {
              // Calls cannot be steered without signalling: they end here, not at the rebuild.
              if (cur || consult || parkedLeg || waitingLeg) clearCalls();
              set({ reg: 'connecting', error: (error && error.message) || 'the connection to the phone server dropped' });
              stopBlf();
              scheduleRetry('rebuild', gen);
            }
          },
        },
      });
      const reg = new S.Registerer(agent, { expires: REGISTER_EXPIRES_S });
      reg.stateChange.addListener((s) => {
        if (stale(gen)) return;
        if (s === S.RegistererState.Registered) {
          cancelRetry();
          ladderIndex = 0;
          set({ reg: 'registered', error: '' });
          startBlf(true);
        } else if (s === S.RegistererState.Unregistered || s === S.RegistererState.Terminated) {
          if (settled || state.reg === 'failed') return;
          set({ reg: 'connecting' });
          stopBlf();
          scheduleRetry(s === S.RegistererState.Terminated ? 'rebuild' : 'register', gen);
        }
      });
      ua = agent;
      registerer = reg;
      return true;
    }

    function dropAgent() {
      const agent = ua;
      const reg = registerer;
      ua = null;
      registerer = null;
      if (reg) {
        try {
          reg.dispose().catch(() => {});
        } catch (e) {
          /* gone */
        }
      }
      if (agent) {
        try {
          agent.stop().catch(() => {});
        } catch (e) {
          /* gone */
        }
      }
    }

    function rebuild(gen) {
      if (stale(gen)) return;
      stopBlf();
      if (cur || consult || parkedLeg || waitingLeg) {
        clearCalls();
      }
      dropAgent();
      set({ reg: 'connecting' });
      if (!buildAgent(gen)) return;
      const agent = ua;
      agent
        .start()
        .then(() => {
          if (stale(gen) || agent !== ua) return;
          sendRegister(gen, false);
        })
        .catch((e) => {
          if (stale(gen) || agent !== ua) return;
          set({ reg: 'failed', error: (e && e.message) || 'registration failed' });
          scheduleRetry('rebuild', gen);
        });
    }

    // ---- lifecycle ----
    function configure(c) {
      const x = c || {};
      config = {
        wsUrl: String(x.wsUrl || ''),
        domain: String(x.domain || ''),
        extension: String(x.extension == null ? '' : x.extension),
        password: String(x.password == null ? '' : x.password),
        displayName: String(x.displayName || x.extension || ''),
        iceServers: Array.isArray(x.iceServers) ? x.iceServers : [],
      };
      state.extension = config.extension;
      state.displayName = config.displayName;
      emit();
    }
    function setPrefs(p) {
      const x = p || {};
      let audioChanged = false;
      for (const k of AUDIO_PREFS) {
        if (k in x && x[k] !== undefined && x[k] !== null) {
          prefs[k] = k.endsWith('Volume') ? Math.max(0, Math.min(100, Number(x[k]) || 0)) : String(x[k]);
          audioChanged = true;
        }
      }
      if ('blf' in x) prefs.blf = Array.isArray(x.blf) ? x.blf.filter((k) => k && typeof k === 'object') : [];
      if (audioChanged) {
        const saved = {};
        for (const k of AUDIO_PREFS) saved[k] = prefs[k];
        write(AUDIO_KEY, JSON.stringify(saved));
        for (const cap of captures.values()) if (cap.gain) cap.gain.gain.value = clampGain(prefs.inputVolume);
        applyOutput();
      }
      if ('blf' in x && state.reg === 'registered') startBlf(false);
    }
    function getPrefs() {
      return JSON.parse(JSON.stringify(prefs));
    }
    function start() {
      stop();
      const gen = generation;
      if (!SIP() || !config) {
        set({ reg: 'failed', error: 'the phone library is missing' });
        return;
      }
      settled = false;
      ladderIndex = 0;
      state.extension = config.extension;
      state.displayName = config.displayName;
      try {
        rebuild(gen);
      } catch (e) {
        set({ reg: 'failed', error: (e && e.message) || 'registration failed' });
        scheduleRetry('rebuild', gen);
      }
    }
    function stop() {
      generation++;
      cancelRetry();
      settled = false;
      stopBlf();
      clearCalls();
      dismissOutcomeQuiet();
      dropAgent();
      Object.assign(state, { reg: 'idle', error: '' });
      emit();
    }
    function subscribe(fn) {
      if (typeof fn !== 'function') return () => {};
      listeners.add(fn);
      try {
        fn(snapshot());
      } catch (e) {
        /* ignored */
      }
      return () => listeners.delete(fn);
    }

    // A closed window hangs up and unregisters rather than leaving the PBX a
    // call nobody can end.
    if (typeof win.addEventListener === 'function') win.addEventListener('pagehide', () => stop());

    return {
      configure,
      setPrefs,
      getPrefs,
      start,
      stop,
      place,
      answer,
      answerWaiting,
      rejectWaiting,
      swapCalls,
      hangup,
      setMuted,
      toggleMute: () => setMuted(!state.muted),
      setDnd,
      toggleDnd: () => setDnd(!state.dnd),
      setHold,
      toggleHold: () => setHold(!state.held),
      startTransfer,
      completeTransfer,
      cancelTransfer,
      sendDtmf,
      resumeAudio: () => play(),
      dismissOutcome,
      refreshDevices,
      getState: snapshot,
      subscribe,
      constants: { ICE_GATHERING_MS, RENEGOTIATION_GATHERING_MS, BLF_EXPIRES_S, REFER_WAIT_MS, TRANSFER_GRACE_MS, OUTCOME_MS },
    };
  }

  return { rules, create };
});
