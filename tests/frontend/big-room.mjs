// The chat service answered in the browser with one room of many messages,
// for the chat log's test and the front-end benchmark.
// A first sync with one room of `count` messages and nothing earlier; later
// syncs wait as a long poll would.
export function bigRoomApi(count, room = '!big:corvel.test') {
  const me = '@me:corvel.test';
  const bob = '@bob:corvel.test';
  const t0 = Date.UTC(2026, 0, 1);
  const events = [];
  for (let i = 0; i < count; i++) {
    events.push({ type: 'm.room.message', event_id: '$m' + i, sender: i % 3 ? bob : me, origin_server_ts: t0 + i * 60000, content: { msgtype: 'm.text', body: `Message ${i}` + (i % 5 ? '' : '\nwith a second line and https://example.com/' + i) } });
  }
  const state = [
    { type: 'm.room.name', state_key: '', content: { name: 'Big room' } },
    { type: 'm.room.member', state_key: me, content: { membership: 'join', displayname: 'Me' } },
    { type: 'm.room.member', state_key: bob, content: { membership: 'join', displayname: 'Bob' } },
  ];
  let syncs = 0;
  return {
    'GET /api/chat/config': () => ({ json: { configured: true, userId: me, displayName: 'Me', directory: [], maxAttachmentBytes: 1048576, basePath: '/api/chat' } }),
    'GET /api/chat/_matrix/client/v3/sync': async () => {
      if (syncs++ === 0) return { json: { next_batch: 's1', rooms: { join: { [room]: { state: { events: state }, timeline: { events, limited: false } } } } } };
      await new Promise((r) => setTimeout(r, 3000));
      return { json: { next_batch: 's1' } };
    },
    [`POST /api/chat/_matrix/client/v3/rooms/${encodeURIComponent(room)}/read_markers`]: () => ({ json: {} }),
  };
}
