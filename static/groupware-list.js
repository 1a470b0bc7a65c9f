// Reads a groupware list off the page's thread: the answer is parsed here and
// handed over in slices, so a large account never holds the page for one
// long task.
'use strict';
importScripts('groupware.js');
const G = self.QueltGroupware;
const SLICE = 400;

// Orders a list can arrive in, so the page sorts an array already in order.
const ORDERS = {
  // By letter with "#" last, then folded name, then href (as contacts.js).
  contacts: (c) => {
    const name = G.contactName(c);
    return (G.letterOf(name) === '#' ? '1' : '0') + G.fold(name) + '\u0000' + String(c.href || '');
  },
};
self.onmessage = async (e) => {
  const { id, url, token, key } = e.data || {};
  const { status, ok, data } = await G.readJsonInWorker(url, token);
  if (!ok) {
    self.postMessage({ id, error: { status, body: data } });
    return;
  }
  let items = data && Array.isArray(data[key]) ? data[key].filter((x) => x && typeof x === 'object') : [];
  const order = ORDERS[e.data.order];
  if (order) {
    const keyed = items.map((x) => [order(x), x]);
    keyed.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    items = keyed.map((k) => k[1]);
  }
  for (let i = 0; i < items.length; i += SLICE) self.postMessage({ id, part: items.slice(i, i + SLICE) });
  self.postMessage({ id, done: true });
};
