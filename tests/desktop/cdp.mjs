// Evaluates a script in the client's page through the web engine's debugging
// port (tests only): node cdp.mjs <port> <expression> [url part]; the first
// page (whose address holds the part, when given); prints the JSON value.
import WebSocket from 'ws';

const [port, expression, part] = process.argv.slice(2);
const pages = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
const page = pages.find((p) => p.type === 'page' && (!part || p.url.includes(part)));
if (!page) {
  console.error('no page' + (part ? ' with ' + part : ''));
  process.exit(1);
}
const ws = new WebSocket(page.webSocketDebuggerUrl);
await new Promise((resolve, reject) => {
  ws.once('open', resolve);
  ws.once('error', reject);
});
ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, awaitPromise: true, returnByValue: true } }));
ws.on('message', (data) => {
  const msg = JSON.parse(data);
  if (msg.id !== 1) return;
  if (msg.result.exceptionDetails) {
    console.error(JSON.stringify(msg.result.exceptionDetails));
    process.exit(1);
  }
  console.log(JSON.stringify(msg.result.result.value ?? null));
  ws.close();
  process.exit(0);
});
