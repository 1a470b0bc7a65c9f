// The vault's rules under node: the transport (fixed vectors sealed by the
// development appliance's own code, so page and appliance agree byte for
// byte), the public point's form, the tree, refusals, the QR and the
// permission helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const V = require('../../static/vault.js');
const R = require('../../static/vault-record.js');
const A = require('../../static/vault-admin.js');
const vectors = JSON.parse(readFileSync(new URL('./vault-vectors.json', import.meta.url), 'utf8'));
const { subtle } = globalThis.crypto;

// The page's key as the vectors were made for it.
async function pageKey(label = vectors.label) {
  const privateKey = await subtle.importKey('jwk', vectors.pageJwk, { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const point = V.base64Decode(vectors.transportKey.slice(5));
  return { kind: 'p256', privateKey, point, label: new TextEncoder().encode(label), text: vectors.transportKey };
}

test('the public point form is "p256." and unpadded URL-safe Base64 of the 65-byte point', async () => {
  const jwk = vectors.pageJwk;
  const point = new Uint8Array([4, ...V.base64Decode(jwk.x), ...V.base64Decode(jwk.y)]);
  assert.equal(V.pointForm(point), vectors.transportKey, 'same text as the appliance makes');
  assert.match(vectors.transportKey, /^p256\.[A-Za-z0-9_-]{87}$/);
  assert.throws(() => V.pointForm(point.slice(1)));
  assert.throws(() => V.pointForm(new Uint8Array(65)));
  // Base64 both ways, every padding length, both alphabets.
  for (const bytes of [[], [0xfb], [0xfb, 0xff], [0xfb, 0xff, 0xbf], [0, 1, 2, 3, 250, 251, 252]]) {
    const b = new Uint8Array(bytes);
    const std = V.base64Encode(b);
    assert.equal(std, Buffer.from(b).toString('base64'));
    assert.equal(V.base64Encode(b, true), Buffer.from(b).toString('base64url'));
    assert.deepEqual([...V.base64Decode(std)], bytes);
    assert.deepEqual([...V.base64Decode(V.base64Encode(b, true))], bytes);
  }
  for (const bad of ['a', 'ab$c', 'abcde']) assert.throws(() => V.base64Decode(bad), /sealOpen/);
});

test('a transport key made by the page is P-256 with a private half that cannot be exported', async () => {
  const k = await V.makeTransportKey(globalThis.crypto, vectors.label);
  assert.equal(k.kind, 'p256');
  assert.match(k.text, /^p256\.[A-Za-z0-9_-]{87}$/);
  assert.equal(k.privateKey.extractable, false);
  await assert.rejects(subtle.exportKey('jwk', k.privateKey));
  // Without ECDH the older form: 32 random bytes as 64 hex digits.
  const old = await V.makeTransportKey({ getRandomValues: (a) => globalThis.crypto.getRandomValues(a) }, vectors.label);
  assert.equal(old.kind, 'hex');
  assert.match(old.text, /^[0-9a-f]{64}$/);
});

test('sealed values of the appliance open in both versions, byte for byte', async () => {
  const key = await pageKey();
  assert.equal(vectors.v2.length, 4);
  for (const v of vectors.v2) assert.equal(await V.openSealed(globalThis.crypto, key, v.sealed), v.plain);
  const [hexVector, pointVector] = vectors.v1;
  assert.equal(await V.openSealed(globalThis.crypto, { kind: 'hex', text: hexVector.key }, hexVector.sealed), hexVector.plain);
  // An older appliance seals for the key pair's text: tried after version 2.
  assert.equal(pointVector.key, vectors.transportKey);
  assert.equal(await V.openSealed(globalThis.crypto, key, pointVector.sealed), pointVector.plain);
});

test('a sealed value that does not open is the one word "sealOpen", whatever went wrong', async () => {
  const key = await pageKey();
  const good = Buffer.from(vectors.v2[0].sealed, 'base64');
  const flip = (i) => {
    const b = Buffer.from(good);
    b[i] ^= 1;
    return b.toString('base64');
  };
  const cases = [
    ['a flipped tag bit', key, flip(good.length - 1)],
    ['a flipped ciphertext bit', key, flip(80)],
    ['another ephemeral point', key, flip(10)],
    ['cut short', key, good.subarray(0, 60).toString('base64')],
    ['not Base64', key, '***'],
    ['empty', key, ''],
    ['another label', await pageKey('quelt-cofra-transport-v9'), vectors.v2[0].sealed],
    ['a version 2 value for a hex key', { kind: 'hex', text: vectors.v1[0].key }, vectors.v2[0].sealed],
    ['the wrong hex key', { kind: 'hex', text: 'f'.repeat(64) }, vectors.v1[0].sealed],
    ['no key', null, vectors.v2[0].sealed],
  ];
  for (const [what, k, sealed] of cases) await assert.rejects(V.openSealed(globalThis.crypto, k, sealed), /^Error: sealOpen$/, what);
});

test('the tree: nested and sorted folders, orphans at the root, loops cut, a search keeps the way to a match', () => {
  const folders = [
    { id: 'b', name: 'beta', parentId: '' },
    { id: 'a', name: 'Alpha', parentId: '' },
    { id: 'a1', name: 'inner', parentId: 'a' },
    { id: 'x', name: 'loop one', parentId: 'y' },
    { id: 'y', name: 'loop two', parentId: 'x' },
    { id: 'o', name: 'orphan', parentId: 'gone' },
    { id: 's', name: 'self', parentId: 's' },
  ];
  const records = [
    { id: 1, name: 'Zeta', folderId: 'a1', login: 'root' },
    { id: 2, name: 'eta', folderId: 'missing' },
    { id: 3, name: 'Mail', folderId: 'y', url: 'https://mail.example' },
    { id: 4, name: 'bank', folderId: '' },
  ];
  const t = V.buildTree(folders, records, '');
  const names = (n) => n.folders.map((f) => f.name);
  assert.equal(t.root, true);
  assert.equal(t.name, 'Cofra');
  assert.deepEqual(names(t), ['Alpha', 'beta', 'loop one', 'orphan', 'self']);
  assert.deepEqual(t.records.map((r) => r.id), [4, 2], 'records of an unseen folder at the root, sorted');
  assert.deepEqual(names(t.folders[2]), ['loop two'], 'the loop is cut at its first folder by name');
  assert.deepEqual(t.folders[2].folders[0].records.map((r) => r.id), [3]);
  // Every folder and record appears exactly once.
  const rows = V.treeRows(t, () => true, false);
  assert.equal(rows.filter((r) => r.kind === 'folder').length, folders.length + 1);
  assert.equal(rows.filter((r) => r.kind === 'record').length, records.length);
  assert.deepEqual(V.treeRows(t, () => false, false).map((r) => r.node ? r.node.name : r.record.name), ['Cofra', 'Alpha', 'beta', 'loop one', 'orphan', 'self', 'bank', 'eta']);

  const found = V.buildTree(folders, records, 'ROOT');
  assert.deepEqual(names(found), ['Alpha']);
  assert.deepEqual(names(found.folders[0]), ['inner']);
  assert.deepEqual(found.folders[0].folders[0].records.map((r) => r.id), [1]);
  assert.deepEqual(V.buildTree(folders, records, 'mail.example').folders.map((f) => f.id), ['x']);
  assert.deepEqual(V.buildTree(folders, records, 'nothing here').folders, []);
});

test('ownership ignores case and surrounding spaces; refusals name the first validation key or the message', () => {
  assert.equal(V.isOwner(' Demo ', 'demo'), true);
  assert.equal(V.isOwner('anna', 'demo'), false);
  assert.equal(V.isOwner('', ''), false);
  assert.equal(V.refusal({ phase: 'revealed', value: 'x' }, 'revealed'), null);
  assert.deepEqual(V.refusal({ phase: 'validation-error', errors: { name: 'required', url: 'bad' } }, 'ok'), { key: 'name', word: 'required', message: '' });
  assert.deepEqual(V.refusal({ phase: 'ok' }, 'revealed'), { key: '', word: '', message: '' });
  assert.deepEqual(V.refusal({ phase: 'error', message: 'locked' }, 'ok'), { key: '', word: '', message: 'locked' });
  assert.deepEqual(V.refusal(null, 'ok'), { key: '', word: '', message: '' });
});

test('entries: an empty secret keeps the stored one; QR set-ups give their secret; frames and pictures shrink', () => {
  const saved = R.saveBody({ id: 'r1' }, { name: ' Mail ', url: '', login: 'me', notes: '', folderId: 'f1', secret: '', otpSecret: 'jbsw y3dp' });
  assert.deepEqual(saved, { name: 'Mail', url: '', login: 'me', notes: '', folderId: 'f1', secret: '', otpSecret: 'jbswy3dp', id: 'r1' });
  assert.equal(R.saveBody(null, { name: 'x' }).id, undefined);
  const cases = [
    ['otpauth://totp/Corvel:demo?secret=jbswy3dpehpk3pxp&issuer=Corvel', 'JBSWY3DPEHPK3PXP'],
    ['OTPAUTH://totp/x?issuer=a&secret=GEZD%20GNBV', 'GEZDGNBV'],
    ['otpauth://totp/x?secret=not-base32!', null],
    ['otpauth://totp/x', null],
    ['https://example.com/?secret=JBSWY3DP', null],
    ['JBSWY3DPEHPK3PXP', null],
  ];
  for (const [text, want] of cases) assert.equal(R.otpSecretOf(text), want, text);
  assert.deepEqual(R.fitWithin(1920, 1080, R.FRAME_MAX), { width: 640, height: 360 });
  assert.deepEqual(R.fitWithin(480, 640, R.FRAME_MAX), { width: 480, height: 640 });
  assert.deepEqual(R.fitWithin(3000, 6000, R.PICTURE_MAX), { width: 1024, height: 2048 });
  assert.equal(R.SCAN_MS, 200);
});

test('permissions: rows as the appliance takes them, and who can still be added', () => {
  assert.deepEqual(A.aclBody('folder', 7, { principalType: 'group', principal: ' office ', read: true, update: 1 }), { resourceType: 'folder', resourceId: '7', principalType: 'group', principal: 'office', read: true, update: false, create: false, delete: false });
  assert.equal(A.aclBody('record', 'r', { principalType: 'other', principal: 'x' }).principalType, 'user');
  const snap = { username: 'Demo', allUserIds: ['demo', 'anna', 'Marco', 'anna'], allGroupIds: ['it', 'office'] };
  const entries = [{ principalType: 'user', principal: 'ANNA' }, { principalType: 'group', principal: 'office' }];
  assert.deepEqual(A.candidates(snap, entries, 'user'), ['Marco']);
  assert.deepEqual(A.candidates(snap, entries, 'group'), ['it']);
  assert.deepEqual(A.candidates(null, [], 'user'), []);
});
