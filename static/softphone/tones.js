// Key tones (DTMF pairs) and the call-progress tones, synthesised with Web
// Audio. Silent rather than failing when audio cannot start.
(function (root) {
  'use strict';
  const ROWS = [697, 770, 852, 941];
  const COLS = [1209, 1336, 1477, 1633];
  const LAYOUT = ['123A', '456B', '789C', '*0#D'];
  const PAIRS = {};
  LAYOUT.forEach((row, r) => row.split('').forEach((k, c) => (PAIRS[k] = [ROWS[r], COLS[c]])));

  let ctx = null;
  function context() {
    if (ctx) return ctx;
    const AC = root.AudioContext || root.webkitAudioContext;
    if (!AC) return null;
    try {
      ctx = new AC();
    } catch (e) {
      ctx = null;
    }
    return ctx;
  }
  function ready() {
    const c = context();
    if (c && c.state === 'suspended' && c.resume) c.resume().catch(() => {});
    return c;
  }

  // One burst of sines at `level` each, with `edge` ramps.
  function burst(c, out, freqs, t0, length, level, edge) {
    const g = c.createGain();
    g.gain.setValueAtTime(0, t0);
    g.gain.linearRampToValueAtTime(level, t0 + edge);
    g.gain.setValueAtTime(level, t0 + length - edge);
    g.gain.linearRampToValueAtTime(0, t0 + length);
    g.connect(out);
    for (const f of freqs) {
      const o = c.createOscillator();
      o.frequency.value = f;
      o.connect(g);
      o.start(t0);
      o.stop(t0 + length + 0.01);
    }
    return g;
  }

  let keyOut = null;
  function key(k) {
    const pair = PAIRS[String(k || '').toUpperCase()];
    if (!pair) return false;
    const c = ready();
    if (!c) return false;
    try {
      if (keyOut) keyOut.disconnect(); // a new key cuts the previous tone
      keyOut = c.createGain();
      keyOut.connect(c.destination);
      burst(c, keyOut, pair, c.currentTime + 0.005, 0.12, 0.08, 0.005);
      return true;
    } catch (e) {
      return false;
    }
  }

  // Progress tones: 425 Hz, repeating on/off until stopped.
  const PROGRESS = { busy: [0.5, 0.5], congestion: [0.2, 0.2] };
  let progress = null; // {kind, out, timer}
  function startProgress(kind) {
    const cadence = PROGRESS[kind];
    if (!cadence) return false;
    if (progress && progress.kind === kind) return true;
    stopProgress();
    const c = ready();
    if (!c) return false;
    try {
      const out = c.createGain();
      out.connect(c.destination);
      const period = cadence[0] + cadence[1];
      let next = c.currentTime + 0.02;
      const fill = () => {
        while (next < c.currentTime + 2) {
          burst(c, out, [425], next, cadence[0], 0.1, 0.005);
          next += period;
        }
      };
      fill();
      progress = { kind, out, timer: setInterval(fill, 500) };
      return true;
    } catch (e) {
      return false;
    }
  }
  function stopProgress() {
    if (!progress) return;
    clearInterval(progress.timer);
    try {
      progress.out.disconnect();
    } catch (e) {
      /* gone */
    }
    progress = null;
  }

  root.QueltTones = {
    key,
    busy: () => startProgress('busy'),
    congestion: () => startProgress('congestion'),
    stop: stopProgress,
    get playing() {
      return progress ? progress.kind : '';
    },
    pairs: PAIRS,
  };
})(typeof self !== 'undefined' ? self : this);
