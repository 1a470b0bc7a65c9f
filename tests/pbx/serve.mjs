// Serves Kamailio as the development PBX until interrupted:
//   node tests/pbx/serve.mjs [--wss-port N] < lines of EXT=PASSWORD
// (on standard input: a command line is readable by every local user).
// Prints "pbx: 127.0.0.1:<port>" once it answers.
import { startKamailio } from './kamailio.mjs';

const users = {};
let wssPort = 0;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--wss-port') wssPort = Number(args[++i]);
  else {
    console.error(`pbx: unknown argument ${args[i]}`);
    process.exit(2);
  }
}
let input = '';
for await (const chunk of process.stdin) input += chunk;
for (const line of input.split('\n').map((l) => l.trim()).filter(Boolean)) {
  const m = /^([^=]+)=(.+)$/.exec(line);
  if (!m) {
    console.error('pbx: expected EXT=PASSWORD lines on standard input');
    process.exit(2);
  }
  users[m[1]] = m[2];
}
try {
  const pbx = await startKamailio(users, wssPort ? { wssPort } : {});
  console.log(`pbx: ${pbx.address}`);
  console.log(`pbx presence: ${pbx.presence ? 'on' : 'off'}`);
  const stop = async () => {
    await pbx.stop();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
} catch (e) {
  console.error(`pbx: ${e.message}`);
  process.exit(1);
}
