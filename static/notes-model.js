// The rules of a note: limits, checklists, colours, links, conflict merge,
// board placement and the default collection. Pure: no page access and no
// requests, so the same file runs in the page and under node.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory();
  else root.QueltNotesModel = factory();
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const LIMITS = { title: 1000, text: 100000, categories: 50, category: 100 };
  const COLORS = ['khaki', 'lightgreen', 'lightblue', 'pink', 'plum', 'peachpuff', 'lightgray'];
  const FIELDS = ['title', 'text', 'color', 'categories'];

  const len = (s) => (typeof s === 'string' ? s.length : 0);

  // "123 / 1000" from 90 % of the limit on, else empty.
  function counter(length, limit) {
    return length >= Math.ceil(limit * 0.9) ? length + ' / ' + limit : '';
  }

  // The refusal word for a note about to be saved, or ''. A field that came
  // from the appliance already longer than a limit is not a new input: it is
  // sent back unchanged.
  function validate(note, stored) {
    const s = stored || {};
    const title = String(note.title || '');
    const text = String(note.text || '');
    if (!title.trim() && !text.trim()) return 'needsTitleOrText';
    if (title.length > LIMITS.title && title !== s.title) return 'titleTooLong';
    if (text.length > LIMITS.text && text !== s.text) return 'textTooLong';
    const cats = Array.isArray(note.categories) ? note.categories : [];
    const storedCats = Array.isArray(s.categories) ? s.categories : [];
    if (cats.length > LIMITS.categories && !sameList(cats, storedCats)) return 'tooManyCategories';
    for (const c of cats) if (len(c) > LIMITS.category && !storedCats.includes(c)) return 'categoryTooLong';
    return '';
  }

  function sameList(a, b) {
    const x = Array.isArray(a) ? a : [];
    const y = Array.isArray(b) ? b : [];
    return x.length === y.length && x.every((v, i) => v === y[i]);
  }

  // "a, b ,, c" -> ["a", "b", "c"], without repeats.
  function parseCategories(text) {
    const out = [];
    for (const part of String(text || '').split(',')) {
      const c = part.trim();
      if (c && !out.includes(c)) out.push(c);
    }
    return out;
  }

  // ---- checklists -------------------------------------------------------------
  const CHECK = /^([ \t]*)- \[([ xX])\] (.*)$/;

  // One entry per line; checklist lines carry their level, state, label and
  // the offset of the box's character in the whole text.
  function lines(text) {
    const out = [];
    let offset = 0;
    for (const line of String(text || '').split('\n')) {
      const m = CHECK.exec(line);
      if (m) {
        let width = 0;
        for (const ch of m[1]) width += ch === '\t' ? 2 : 1;
        out.push({ check: true, level: Math.floor(width / 2), checked: m[2] !== ' ', label: m[3], mark: offset + m[1].length + 3, text: line });
      } else {
        out.push({ check: false, text: line });
      }
      offset += line.length + 1;
    }
    return out;
  }

  // The text with the box of line `index` ticked or cleared; only that one
  // character changes. Null when the line is not a checklist line.
  function tick(text, index, checked) {
    const all = lines(text);
    const l = all[index];
    if (!l || !l.check) return null;
    const s = String(text);
    const mark = checked === undefined ? (l.checked ? ' ' : 'x') : checked ? (l.checked ? s[l.mark] : 'x') : ' ';
    return s.slice(0, l.mark) + mark + s.slice(l.mark + 1);
  }

  function hasChecklist(text) {
    return lines(text).some((l) => l.check);
  }

  // ---- links -------------------------------------------------------------------
  const STARTS = ['http://', 'https://', 'www.', 'mailto:'];
  const STOP = /[\s<>"'\\\u0000-\u001f\u007f-\u009f]/;
  const TRAIL = '.,;:!?';
  const PAIRS = { ')': '(', ']': '[', '}': '{' };

  function count(s, ch) {
    let n = 0;
    for (const c of s) if (c === ch) n++;
    return n;
  }

  // Addresses in a text: [{start, end, text, url}].
  function findLinks(text) {
    const s = String(text || '');
    const lower = s.toLowerCase();
    const out = [];
    let i = 0;
    while (i < s.length) {
      let start = -1;
      let prefix = '';
      for (const p of STARTS) {
        const at = lower.indexOf(p, i);
        if (at >= 0 && (start < 0 || at < start)) {
          start = at;
          prefix = p;
        }
      }
      if (start < 0) break;
      // Only at the start of a word: "awww.x" is not an address.
      if (start > 0 && /[\p{L}\p{N}_]/u.test(s[start - 1])) {
        i = start + 1;
        continue;
      }
      let end = start;
      while (end < s.length && !STOP.test(s[end])) end++;
      let addr = s.slice(start, end);
      for (;;) {
        const last = addr[addr.length - 1];
        if (TRAIL.includes(last)) addr = addr.slice(0, -1);
        else if (PAIRS[last] && count(addr, PAIRS[last]) < count(addr, last)) addr = addr.slice(0, -1);
        else break;
      }
      if (addr.length > prefix.length && /[^.]\.[^.]/.test(addr)) {
        const url = prefix === 'www.' ? 'https://' + addr : addr;
        out.push({ start, end: start + addr.length, text: addr, url });
        i = start + addr.length;
      } else {
        i = start + prefix.length;
      }
    }
    return out;
  }

  // ---- conflicts -----------------------------------------------------------------
  function same(a, b) {
    if (Array.isArray(a) || Array.isArray(b)) return sameList(a, b);
    return (a == null ? '' : a) === (b == null ? '' : b);
  }

  // The stored note as the new base, with only the fields the user changed
  // (against the base the editor started from) put back. Used for Reload
  // after a conflict and for a stored change arriving under an open editor.
  function merge(base, mine, stored) {
    const out = Object.assign({}, stored);
    const changed = [];
    for (const f of FIELDS) {
      if (!same(mine[f], base[f])) {
        out[f] = Array.isArray(mine[f]) ? mine[f].slice() : mine[f];
        changed.push(f);
      }
    }
    return { note: out, changed };
  }

  // ---- board ---------------------------------------------------------------------
  const BOARD = { w: 240, h: 200, gap: 16, width: 1200, max: 20000 };

  function overlaps(a, b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  }

  // Places for every note: the saved ones as saved, the others oldest first
  // (then by UID) in the first free cell, row by row. A note for which no
  // cell is left gets none.
  function placeAll(notes, board) {
    const saved = board || {};
    const places = {};
    const taken = [];
    const waiting = [];
    for (const n of notes) {
      const p = saved[n.uid];
      if (p && [p.x, p.y, p.w, p.h].every((v) => Number.isFinite(v))) {
        places[n.uid] = { x: p.x, y: p.y, w: p.w, h: p.h };
        taken.push(places[n.uid]);
      } else if (n.uid) {
        waiting.push(n);
      }
    }
    waiting.sort((a, b) => String(a.created || '').localeCompare(String(b.created || '')) || String(a.uid).localeCompare(String(b.uid)));
    const cols = Math.max(1, Math.floor((BOARD.width - BOARD.gap) / (BOARD.w + BOARD.gap)));
    let cell = 0;
    for (const n of waiting) {
      for (;;) {
        const col = cell % cols;
        const row = Math.floor(cell / cols);
        const p = { x: BOARD.gap + col * (BOARD.w + BOARD.gap), y: BOARD.gap + row * (BOARD.h + BOARD.gap), w: BOARD.w, h: BOARD.h };
        if (p.y + p.h > BOARD.max) {
          cell = -1;
          break;
        }
        cell++;
        // Cells never overlap each other: only the saved places can be in the way.
        if (!taken.some((q) => overlaps(p, q))) {
          places[n.uid] = p;
          break;
        }
      }
      if (cell < 0) break;
    }
    return places;
  }

  // ---- collections ---------------------------------------------------------------
  const personal = (href) => /\/personal\/?$/.test(String(href || ''));

  function defaultCollection(collections) {
    const notes = (collections || []).filter((c) => c && c.writable && (c.kind === undefined || c.kind === 'notes'));
    return (
      notes.find((c) => c.default === true) ||
      notes.find((c) => c.default === undefined && !c.shared && personal(c.href)) ||
      notes.find((c) => !c.shared) ||
      (collections || []).find((c) => c && c.writable) ||
      null
    );
  }

  return { LIMITS, COLORS, FIELDS, BOARD, counter, validate, parseCategories, lines, tick, hasChecklist, findLinks, merge, placeAll, defaultCollection };
});
