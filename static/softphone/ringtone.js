// The ring of an incoming call and the call-waiting beeps, synthesised with
// Web Audio (no sound files). Each stays silent rather than failing when the
// page may not start audio.
(function (root) {
  'use strict';
  const NOTES = [76, 79, 84, 79, 81, 79, 76, 72];
  const NOTE_STEP = 0.16;
  const PHRASE_EVERY = 2.2;
  const PARTIALS = [
    { mult: 1, gain: 1, decay: 1 },
    { mult: 4, gain: 0.3, decay: 0.35 },
    { mult: 9.2, gain: 0.07, decay: 0.12 },
  ];
  const ATTACK = 0.005;
  const DECAY = 0.75;
  const PEAK = 0.16;

  const freq = (note) => 440 * Math.pow(2, (note - 69) / 12);

  function context() {
    const AC = root.AudioContext || root.webkitAudioContext;
    if (!AC) return null;
    try {
      const ctx = new AC();
      if (ctx.state === 'suspended' && ctx.resume) ctx.resume().catch(() => {});
      return ctx;
    } catch (e) {
      return null;
    }
  }

  // A repeating pattern: `schedule(ctx, out, at)` plays one round from time
  // `at`; rounds follow every `period` seconds until stop().
  function repeater(period, schedule) {
    let ctx = null;
    let out = null;
    let timer = null;
    function round() {
      if (!ctx) return;
      try {
        schedule(ctx, out, ctx.currentTime + 0.02);
      } catch (e) {
        /* silent */
      }
    }
    return {
      start() {
        if (ctx) return;
        ctx = context();
        if (!ctx) return;
        out = ctx.createGain();
        out.gain.value = 1;
        out.connect(ctx.destination);
        round();
        timer = setInterval(round, period * 1000);
      },
      stop() {
        if (timer) clearInterval(timer);
        timer = null;
        if (!ctx) return;
        const c = ctx;
        ctx = null;
        try {
          // Notes already scheduled go silent with the graph.
          out.disconnect();
        } catch (e) {
          /* gone */
        }
        out = null;
        c.close().catch(() => {});
      },
      get playing() {
        return !!ctx;
      },
    };
  }

  function marimba(ctx, out, at) {
    NOTES.forEach((note, i) => {
      const t0 = at + i * NOTE_STEP;
      const peak = PEAK * (i === 0 ? 1.25 : 1);
      for (const p of PARTIALS) {
        const osc = ctx.createOscillator();
        const g = ctx.createGain();
        osc.type = 'sine';
        osc.frequency.value = freq(note) * p.mult;
        const top = peak * p.gain;
        const len = DECAY * p.decay;
        g.gain.setValueAtTime(0.0001, t0);
        g.gain.linearRampToValueAtTime(top, t0 + ATTACK);
        g.gain.exponentialRampToValueAtTime(top * 0.001, t0 + ATTACK + len);
        osc.connect(g);
        g.connect(out);
        osc.start(t0);
        osc.stop(t0 + ATTACK + len + 0.02);
      }
    });
  }

  // Two 425 Hz beeps of 0.15 s, 0.15 s apart.
  function waitingBeeps(ctx, out, at) {
    for (let i = 0; i < 2; i++) {
      const t0 = at + i * 0.3;
      const osc = ctx.createOscillator();
      const g = ctx.createGain();
      osc.frequency.value = 425;
      g.gain.setValueAtTime(0, t0);
      g.gain.linearRampToValueAtTime(0.05, t0 + 0.01);
      g.gain.setValueAtTime(0.05, t0 + 0.14);
      g.gain.linearRampToValueAtTime(0, t0 + 0.15);
      osc.connect(g);
      g.connect(out);
      osc.start(t0);
      osc.stop(t0 + 0.16);
    }
  }

  root.QueltRingtone = repeater(PHRASE_EVERY, marimba);
  root.QueltCallWaiting = repeater(6, waitingBeeps);
  root.QueltRingtone.notes = NOTES.slice();
})(typeof self !== 'undefined' ? self : this);
