// Reads a groupware list off the page's thread: the answer is parsed here and
// handed over in slices, so a large account never holds the page for one
// long task.
'use strict';
const SLICE = 400;
self.onmessage = async (e) => {
  const { id, url, token, key } = e.data || {};
  let res;
  try {
    res = await fetch(url, { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store', credentials: 'same-origin' });
  } catch (err) {
    self.postMessage({ id, error: { status: 0 } });
    return;
  }
  const text = await res.text().catch(() => '');
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch (err) {
    data = null;
  }
  if (!res.ok) {
    self.postMessage({ id, error: { status: res.status, body: data } });
    return;
  }
  const items = data && Array.isArray(data[key]) ? data[key] : [];
  for (let i = 0; i < items.length; i += SLICE) self.postMessage({ id, part: items.slice(i, i + SLICE) });
  self.postMessage({ id, done: true });
};
