// Contacts: the address books, a search that ignores case and accents, the
// A-to-Z jump bar, and the contact form.
(function () {
  'use strict';
  const PHONE_TYPES = ['cell', 'work', 'home', 'fax'];
  const MAIL_TYPES = ['work', 'home', 'internet'];
  const ROW = 56;

  let G;
  let root;
  let listPane;
  let detailPane;
  let books = [];
  let book = null;
  let cards = [];
  let shown = [];
  let loaded = false;
  let loader;
  const refresh = () => loader.refresh();
  let vlist;
  let msg;
  let select;
  let search;
  let jump;
  let detail = null; // {card, form, msg}

  const t = (k, v) => G.t(k, v);

  function prepare(c) {
    const name = G.contactName(c);
    const phones = Array.isArray(c.phones) ? c.phones.filter((p) => p && typeof p === 'object') : [];
    const emails = Array.isArray(c.emails) ? c.emails.filter((p) => p && typeof p === 'object') : [];
    const folded = G.fold(name);
    const letter = G.letterOf(name);
    return Object.assign(c, {
      phones,
      emails,
      _name: name,
      _letter: letter,
      _key: (letter === '#' ? '1' : '0') + folded + '\u0000' + String(c.href || ''),
      _find: [folded].concat([c.org, c.jobTitle].concat(emails.map((e) => e.value), phones.map((p) => p.value)).map(G.fold)).join(' '),
    });
  }

  // Names by letter with "#" last, then folded name, then href: one key per
  // card, so sorting thousands compares plain strings.
  const order = (a, b) => (a._key < b._key ? -1 : a._key > b._key ? 1 : 0);

  function build() {
    root = document.getElementById('contacts-root');
    if (!root || listPane) return;
    msg = G.messageLine();
    select = G.collectionSelect('contacts.book', () => {
      book = books.find((b) => b.href === select.select.value) || book;
      G.remember('book', book.href);
      loadCards();
    });
    search = G.el('input', { type: 'search', class: 'gw-search', 'data-placeholder': 'contacts.search', placeholder: t('contacts.search'), 'aria-label': t('contacts.search'), 'data-label': 'contacts.search', autocomplete: 'off', spellcheck: 'false' });
    search.addEventListener('input', filter);
    search.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowDown' && shown.length) {
        e.preventDefault();
        vlist.focusIndex(0);
      }
    });
    jump = G.el('nav', { class: 'gw-jump', 'aria-label': t('contacts.jump'), 'data-label': 'contacts.jump' });
    for (const L of G.LETTERS) {
      jump.append(G.el('button', { type: 'button', class: 'gw-jump-btn', 'data-letter': L, text: L, onclick: () => jumpTo(L) }));
    }
    vlist = G.virtualList({ rowHeight: ROW, label: t('contacts.title'), draw: drawRow });
    listPane = G.el(
      'div',
      { class: 'gw-pane gw-list-pane' },
      G.paneHead('contacts.title', { actions: [G.iconButton('i-refresh', 'gw.refresh', () => refresh()), G.el('button', { type: 'button', class: 'btn primary gw-new', 'data-key': 'gw.new', text: t('gw.new'), onclick: () => openForm(null) })] }),
      G.el('div', { class: 'gw-toolbar' }, select.element, search),
      msg.element,
      G.el('div', { class: 'gw-with-jump' }, vlist.element, jump),
    );
    detailPane = G.el('div', { class: 'gw-pane gw-detail-pane', hidden: true });
    root.append(listPane, detailPane);
    loader = G.sectionLoader(listPane, msg, async (fresh) => {
      await loadBooks(fresh);
      await loadCards();
    }, () => loaded);
  }

  function drawRow(c) {
    const sub = [c.org, c.jobTitle].filter(Boolean).join(' · ') || (c.phones[0] && c.phones[0].value) || (c.emails[0] && c.emails[0].value) || '';
    const btn = G.el(
      'button',
      { type: 'button', class: 'gw-row', 'data-focus': '', 'data-href': c.href, onclick: () => openForm(c) },
      G.el('span', { class: 'gw-avatar', 'aria-hidden': 'true', text: c._name ? c._letter : '?' }),
      G.el('span', { class: 'gw-row-text' }, G.el('span', { class: 'gw-row-title', text: c._name || t('gw.noName') }), G.el('span', { class: 'gw-row-sub', text: sub })),
    );
    return G.el('div', { class: 'gw-vrow' }, btn);
  }

  async function loadBooks(refresh) {
    const cols = await G.collections(refresh);
    books = cols.contacts;
    book = G.pickCollection(books, G.recall('book'));
    select.fill(books, book && book.href);
  }

  async function loadCards() {
    msg.clear();
    if (!book) {
      cards = [];
      filter();
      return;
    }
    const want = book.href;
    const release = G.busy(listPane);
    try {
      const got = await G.list('contacts', want, null, 'contacts');
      if (!book || book.href !== want) return;
      const prepared = await G.mapInSlices(got, prepare, 800);
      if (!book || book.href !== want) return;
      cards = prepared.sort(order);
      loaded = true;
    } catch (e) {
      msg.error(e);
    } finally {
      release();
    }
    filter();
  }

  function filter() {
    const q = G.fold(search.value.trim());
    const words = q.split(/\s+/).filter(Boolean);
    shown = words.length ? cards.filter((c) => words.every((w) => c._find.includes(w))) : cards;
    vlist.set(shown);
    const has = new Set(shown.map((c) => c._letter));
    for (const b of jump.children) b.setAttribute('aria-disabled', String(!has.has(b.dataset.letter)));
    if (!shown.length && loaded && !msg.element.textContent) msg.show(t(cards.length ? 'gw.noMatch' : 'gw.empty'), 'info');
    else if (shown.length && msg.element.dataset.kind === 'info') msg.clear();
  }

  function jumpTo(letter) {
    const from = G.LETTERS.indexOf(letter);
    for (let k = from; k < G.LETTERS.length; k++) {
      const i = shown.findIndex((c) => c._letter === G.LETTERS[k]);
      if (i >= 0) {
        vlist.scrollToIndex(i, true);
        vlist.focusIndex(i);
        return;
      }
    }
  }


  // ---- the form -------------------------------------------------------------------
  function typedRows(kind, types, values) {
    const box = G.el('div', { class: 'gw-typed', 'data-kind': kind });
    const add = (v) => {
      const type = G.el('select', { class: 'gw-select gw-type', 'aria-label': t('contacts.type'), 'data-label': 'contacts.type' }, types.map((ty) => G.el('option', { value: ty, 'data-key': 'contacts.' + kind + '.' + ty, text: t('contacts.' + kind + '.' + ty) })));
      const known = types.includes(v && v.type);
      if (v && v.type && !known) type.prepend(G.el('option', { value: v.type, text: v.type }));
      type.value = (v && v.type) || types[0];
      const input = G.el('input', { type: kind === 'phone' ? 'tel' : 'email', class: 'gw-input', value: (v && v.value) || '', 'aria-label': t('contacts.' + kind), 'data-label': 'contacts.' + kind, spellcheck: 'false' });
      const row = G.el('div', { class: 'gw-typed-row' }, type, input, G.iconButton('i-close', 'contacts.remove', () => {
        row.remove();
        addBtn.focus();
      }));
      box.insertBefore(row, addBtn);
      return input;
    };
    const addBtn = G.el('button', { type: 'button', class: 'btn gw-add', 'data-key': 'contacts.add.' + kind, text: t('contacts.add.' + kind), onclick: () => add(null).focus() });
    box.append(addBtn);
    for (const v of values) add(v);
    box.read = () =>
      [...box.querySelectorAll('.gw-typed-row')]
        .map((r) => ({ type: r.querySelector('select').value, value: r.querySelector('input').value.trim() }))
        .filter((x) => x.value);
    return box;
  }

  function openForm(card) {
    const c = card || { phones: [], emails: [] };
    const writable = card ? !!(book && book.writable) : !!(book && book.writable);
    const f = {
      first: G.el('input', { type: 'text', class: 'gw-input', value: c.first || '' }),
      last: G.el('input', { type: 'text', class: 'gw-input', value: c.last || '' }),
      org: G.el('input', { type: 'text', class: 'gw-input', value: c.org || '' }),
      jobTitle: G.el('input', { type: 'text', class: 'gw-input', value: c.jobTitle || '' }),
      note: G.el('textarea', { class: 'gw-input', rows: '4' }),
    };
    f.note.value = c.note || '';
    const phones = typedRows('phone', PHONE_TYPES, c.phones || []);
    const emails = typedRows('email', MAIL_TYPES, c.emails || []);
    const fmsg = G.messageLine();
    const actions = G.formActions({ onReload: () => reloadStored(), onDelete: card ? () => remove() : null });
    const state = { msg: fmsg, actions };
    const form = G.el(
      'form',
      { class: 'gw-form', novalidate: true },
      G.el('div', { class: 'gw-grid2' }, G.field('contacts.first', f.first), G.field('contacts.last', f.last)),
      G.field('contacts.org', f.org),
      G.field('contacts.jobTitle', f.jobTitle),
      G.el('fieldset', { class: 'gw-fieldset' }, G.el('legend', { 'data-key': 'contacts.phones', text: t('contacts.phones') }), phones),
      G.el('fieldset', { class: 'gw-fieldset' }, G.el('legend', { 'data-key': 'contacts.emails', text: t('contacts.emails') }), emails),
      G.field('contacts.note', f.note),
      fmsg.element,
      actions.row,
    );
    const read = () => ({ first: f.first.value.trim(), last: f.last.value.trim(), org: f.org.value.trim(), jobTitle: f.jobTitle.value.trim(), phones: phones.read(), emails: emails.read(), note: f.note.value });
    const base = card ? read() : null;
    detail = { card, form, read, f, base, state };
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      submit();
    });
    if (!writable) G.lockForm(form, fmsg, !card);
    G.showDetail(listPane, detailPane, G.paneHead(card ? 'contacts.edit' : 'contacts.new', { onBack: popOne }), form);
    (writable ? f.first : detailPane.querySelector('.icon-btn')).focus();

    async function submit() {
      if (state.busy) return;
      const v = read();
      if (!v.first && !v.last && !v.org && !(card && G.contactName(card))) return fmsg.show(t('gw.err.needsName'));
      const contact = Object.assign({}, v);
      // The display name follows the name fields only when they changed.
      if (!card || v.first !== base.first || v.last !== base.last || (!card.fn && v.org !== base.org)) {
        contact.fn = [v.first, v.last].filter(Boolean).join(' ') || v.org;
      }
      await G.write(state, async () => {
        const body = card ? { action: 'update', href: card.href, etag: card.etag, contact } : { action: 'create', collection: book.href, contact };
        const ans = await G.api('POST', '/api/groupware/contacts', body);
        const saved = prepare(Object.assign({}, card || {}, (ans && ans.contact) || Object.assign({}, contact)));
        if (card) cards = cards.map((x) => (x.href === card.href ? saved : x));
        else cards.push(saved);
        cards.sort(order);
        G.contactsChanged();
        popOne();
        filter();
        msg.show(t('gw.saved'), 'info');
      });
    }

    async function reloadStored() {
      try {
        const stored = prepare(await G.storedVersion('contacts', book.href, card.href));
        const mine = read();
        // Fields the user changed stay; the rest take the stored values.
        for (const k of ['first', 'last', 'org', 'jobTitle', 'note']) if (mine[k] === base[k]) f[k].value = stored[k] || '';
        Object.assign(card, stored);
        for (const k of Object.keys(base)) base[k] = k === 'phones' || k === 'emails' ? base[k] : stored[k] || '';
        actions.reload.hidden = true;
        fmsg.show(t('gw.reloaded'), 'info');
      } catch (e) {
        fmsg.error(e);
      }
    }

    async function remove() {
      if (!(await G.confirmDelete(null, card._name || t('gw.noName')))) return;
      await G.write(state, async () => {
        await G.api('POST', '/api/groupware/contacts', { action: 'delete', href: card.href, etag: card.etag });
        cards = cards.filter((x) => x.href !== card.href);
        G.contactsChanged();
        popOne();
        filter();
        msg.show(t('gw.deleted'), 'info');
      });
    }
  }

  function popOne() {
    if (!detail) return;
    const href = detail.card && detail.card.href;
    detail = null;
    G.hideDetail(listPane, detailPane);
    const i = href ? shown.findIndex((c) => c.href === href) : -1;
    if (i >= 0) vlist.focusIndex(i);
    else search.focus();
  }

  const strings = {
    en: {
      'contacts.title': 'Contacts',
      'contacts.book': 'Address book',
      'contacts.search': 'Search contacts',
      'contacts.jump': 'Jump to letter',
      'contacts.new': 'New contact',
      'contacts.edit': 'Contact',
      'contacts.first': 'First name',
      'contacts.last': 'Last name',
      'contacts.org': 'Organisation',
      'contacts.jobTitle': 'Job title',
      'contacts.phones': 'Phone numbers',
      'contacts.emails': 'E-mail addresses',
      'contacts.note': 'Note',
      'contacts.phone': 'Phone number',
      'contacts.email': 'E-mail address',
      'contacts.type': 'Type',
      'contacts.remove': 'Remove',
      'contacts.add.phone': 'Add a number',
      'contacts.add.email': 'Add an address',
      'contacts.phone.cell': 'Mobile',
      'contacts.phone.work': 'Work',
      'contacts.phone.home': 'Home',
      'contacts.phone.fax': 'Fax',
      'contacts.email.work': 'Work',
      'contacts.email.home': 'Home',
      'contacts.email.internet': 'Other',
    },
    it: {
      'contacts.title': 'Contatti',
      'contacts.book': 'Rubrica',
      'contacts.search': 'Cerca contatti',
      'contacts.jump': 'Vai alla lettera',
      'contacts.new': 'Nuovo contatto',
      'contacts.edit': 'Contatto',
      'contacts.first': 'Nome',
      'contacts.last': 'Cognome',
      'contacts.org': 'Organizzazione',
      'contacts.jobTitle': 'Ruolo',
      'contacts.phones': 'Numeri di telefono',
      'contacts.emails': 'Indirizzi e-mail',
      'contacts.note': 'Nota',
      'contacts.phone': 'Numero di telefono',
      'contacts.email': 'Indirizzo e-mail',
      'contacts.type': 'Tipo',
      'contacts.remove': 'Rimuovi',
      'contacts.add.phone': 'Aggiungi un numero',
      'contacts.add.email': 'Aggiungi un indirizzo',
      'contacts.phone.cell': 'Cellulare',
      'contacts.phone.work': 'Lavoro',
      'contacts.phone.home': 'Casa',
      'contacts.phone.fax': 'Fax',
      'contacts.email.work': 'Lavoro',
      'contacts.email.home': 'Casa',
      'contacts.email.internet': 'Altro',
    },
  };

  window.QueltContactsUI = {
    strings,
    init() {
      G = window.QueltGroupware;
      build();
    },
    async open() {
      build();
      const first = !loaded;
      await loader.ensure();
      if (first && loaded) search.focus();
    },
    close() {
      if (detail) popOne();
    },
    inDetail: () => !!detail,
    popOne,
    retranslate() {
      G.retranslate(root);
      vlist && vlist.set(shown, true);
    },
    // For tests and the bench: how many rows are in the page.
    drawnRows: () => (vlist ? vlist.drawnCount() : 0),
  };
})();
