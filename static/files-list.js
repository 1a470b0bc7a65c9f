// Reads and orders a folder listing off the page's thread, and hands it over
// in slices, so a folder of many thousands of entries never holds the page.
'use strict';
importScripts('groupware.js', 'files.js');
const G = self.QueltGroupware;
const F = self.QueltFilesUI;
const SLICE = 500;

self.onmessage = async (e) => {
  const { id, url, token } = e.data || {};
  const { status, ok, data } = await G.readJsonInWorker(url, token);
  if (!ok || !data || !Array.isArray(data.entries)) {
    self.postMessage({ id, error: { status: ok ? 502 : status, body: ok ? { error: 'badAnswer' } : data } });
    return;
  }
  const items = F.sortEntries(F.cleanEntries(data));
  for (let i = 0; i < items.length; i += SLICE) self.postMessage({ id, part: items.slice(i, i + SLICE) });
  self.postMessage({ id, done: true, truncated: !!(data && data.truncated) });
};
