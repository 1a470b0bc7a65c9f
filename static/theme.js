// Runs in the head before the style sheet, so the first paint already has the
// right palette. Publishes window.QueltTheme.
(function () {
  'use strict';
  const KEY = 'quelt.theme';
  const MODES = ['auto', 'light', 'dark'];
  const root = document.documentElement;
  const listeners = [];

  function readStored() {
    try {
      const v = localStorage.getItem(KEY);
      return MODES.includes(v) ? v : 'auto';
    } catch (e) {
      return 'auto';
    }
  }
  function store(mode) {
    try {
      localStorage.setItem(KEY, mode);
    } catch (e) {
      /* storage refused: the mode lasts for this page only */
    }
  }

  let mode = readStored();
  try {
    const asked = new URLSearchParams(location.search).get('theme');
    if (MODES.includes(asked)) {
      mode = asked;
      store(mode);
    }
  } catch (e) {
    /* no usable address */
  }

  const media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: light)') : null;
  function resolve() {
    if (mode === 'light' || mode === 'dark') return mode;
    return media && media.matches ? 'light' : 'dark';
  }

  let resolved = resolve();
  function apply() {
    resolved = resolve();
    root.setAttribute('data-theme', resolved);
    const meta = document.querySelector('meta[name="color-scheme"]');
    if (meta) meta.setAttribute('content', resolved);
  }
  apply();

  function notify() {
    for (const fn of listeners.slice()) {
      try {
        fn(mode, resolved);
      } catch (e) {
        /* a listener's fault is its own */
      }
    }
  }

  if (media) {
    const onSystem = () => {
      if (mode !== 'auto') return;
      apply();
      notify();
    };
    if (media.addEventListener) media.addEventListener('change', onSystem);
    else if (media.addListener) media.addListener(onSystem);
  }

  // A page opened for one section stays hidden until the shell has tried to
  // open it, or at most 20 seconds.
  if (/^#view=[a-z]+$/.test(location.hash || '')) {
    root.setAttribute('data-opening', '1');
    setTimeout(() => root.removeAttribute('data-opening'), 20000);
  }

  window.QueltTheme = {
    modes: MODES.slice(),
    get mode() {
      return mode;
    },
    get resolved() {
      return resolved;
    },
    set(next) {
      mode = MODES.includes(next) ? next : 'auto';
      store(mode);
      apply();
      notify();
      return mode;
    },
    cycle() {
      return this.set(MODES[(MODES.indexOf(mode) + 1) % MODES.length]);
    },
    onChange(fn) {
      if (typeof fn === 'function') listeners.push(fn);
    },
  };
})();
