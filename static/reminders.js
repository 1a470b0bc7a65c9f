// Calendar alarms as desktop notifications: every 10 minutes the events of
// every calendar from 15 minutes ago to 36 hours ahead are read; every 30
// seconds the alarms that are due are announced once.
(function () {
  'use strict';
  const FETCH_MS = 10 * 60000;
  const TICK_MS = 30000;
  const SHOWN_KEY = 'quelt.gw.alarmsShown';

  let G;
  let fetchTimer = 0;
  let tickTimer = 0;
  let running = false;
  let stopped = false; // notifications unsupported: for the page's life
  const byCalendar = new Map(); // href -> alarms of its last good answer

  async function fetchAll() {
    G = window.QueltGroupware;
    let cals;
    try {
      cals = (await G.collections()).calendars;
    } catch (e) {
      return;
    }
    const now = Date.now();
    const from = new Date(now - 15 * 60000).toISOString();
    const to = new Date(now + 36 * 3600000).toISOString();
    const listed = new Set(cals.map((c) => c.href));
    for (const href of [...byCalendar.keys()]) if (!listed.has(href)) byCalendar.delete(href);
    await Promise.all(
      cals
        .filter((c) => !Array.isArray(c.components) || c.components.includes('VEVENT'))
        .map(async (c) => {
          try {
            const events = await G.list('events', c.href, { from, to });
            byCalendar.set(c.href, G.alarmsOf(events, c.displayName || ''));
          } catch (e) {
            // A calendar that fails keeps its previous answer.
          }
        }),
    );
    tick();
  }

  function body(ev) {
    const s = G.parseWhen(ev.start);
    const when = s ? (ev.allDay ? G.formatDate(s) : G.formatDate(s) + ' ' + G.formatTime(s)) : '';
    return [when, ev.location].filter(Boolean).join(' · ');
  }

  let ticking = false;
  async function tick() {
    if (!running || stopped || ticking) return;
    ticking = true;
    try {
      const now = Date.now();
      let shown = G.pruneShown(G.loadShown(SHOWN_KEY), now);
      for (const alarms of byCalendar.values()) {
        for (const a of alarms) {
          const d = G.alarmDecision(a, now, shown);
          if (d === 'wait' || d === 'done') continue;
          if (d === 'announce') {
            try {
              await G.api('POST', '/api/notify', { title: a.event.summary || a.calendar || G.t('calendar.title'), body: body(a.event), target: { view: 'calendar', id: a.event.href, at: a.event.start } });
            } catch (e) {
              if (e && e.status === 409) {
                stopped = true;
                stop();
                return;
              }
              continue; // tried again at the next tick
            }
          }
          shown = Object.assign(G.loadShown(SHOWN_KEY), shown);
          shown[a.key] = now;
          G.saveShown(SHOWN_KEY, shown);
          if (!running) return;
        }
      }
      G.saveShown(SHOWN_KEY, shown);
    } finally {
      ticking = false;
    }
  }

  function start() {
    G = window.QueltGroupware;
    if (running || stopped || !G) return;
    running = true;
    fetchAll();
    fetchTimer = setInterval(fetchAll, FETCH_MS);
    tickTimer = setInterval(tick, TICK_MS);
  }
  function stop() {
    running = false;
    clearInterval(fetchTimer);
    clearInterval(tickTimer);
    fetchTimer = tickTimer = 0;
  }

  window.QueltReminders = {
    strings: { en: {}, it: {} },
    start,
    stop,
    // For tests: read the calendars now and announce what is due.
    refresh: () => fetchAll(),
  };
})();
