// Reads and orders a folder listing off the page's thread, and hands it over
// in slices, so a folder of many thousands of entries never holds the page.
'use strict';
importScripts('files.js');
const F = self.QueltFilesUI;
const SLICE = 500;

self.onmessage = async (e) => {
  const { id, url, token } = e.data || {};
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
  if (!res.ok || !data || !Array.isArray(data.entries)) {
    self.postMessage({ id, error: { status: res.ok ? 502 : res.status, body: res.ok ? { error: 'badAnswer' } : data } });
    return;
  }
  const items = F.sortEntries(F.cleanEntries(data));
  for (let i = 0; i < items.length; i += SLICE) self.postMessage({ id, part: items.slice(i, i + SLICE) });
  self.postMessage({ id, done: true, truncated: !!(data && data.truncated) });
};
