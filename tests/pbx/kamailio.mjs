// Kamailio as the PBX for tests and the development run: secure WebSocket at
// "/pabx/ws" on loopback, digest authentication against a small table of
// extensions, and dialog (BLF) subscriptions through its presence modules.
// The configuration, a fresh certificate and free ports are made per start.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const kamailioBinary = process.env.QUELT_KAMAILIO || '/usr/sbin/kamailio';
const MODULES = '/usr/lib/x86_64-linux-gnu/kamailio/modules';
const DBTEXT = '/usr/share/kamailio/dbtext/kamailio';

export function kamailioInstalled() {
  return existsSync(kamailioBinary) && existsSync(join(MODULES, 'websocket.so')) && existsSync(join(MODULES, 'tls.so'));
}
export function presenceInstalled() {
  return ['presence.so', 'presence_dialoginfo.so', 'pua.so', 'pua_dialoginfo.so', 'dialog.so', 'db_text.so'].every((m) => existsSync(join(MODULES, m)));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Passwords go into the configuration as quoted text: only safe characters.
function checkUsers(users) {
  for (const [ext, pw] of Object.entries(users)) {
    if (!/^[0-9A-Za-z]+$/.test(ext)) throw new Error(`bad extension ${ext}`);
    if (!/^[0-9A-Za-z._~-]+$/.test(pw)) throw new Error(`bad password for ${ext}`);
  }
}

function config({ dir, wsPort, wssPort, udpPort, users, presence }) {
  const pw = Object.entries(users).map(([ext, p]) => `  $sht(pw=>${ext}) = "${p}";`).join('\n');
  const presenceModules = presence
    ? `loadmodule "db_text.so"
loadmodule "dialog.so"
loadmodule "presence.so"
loadmodule "presence_dialoginfo.so"
loadmodule "pua.so"
loadmodule "pua_dialoginfo.so"
modparam("presence|pua", "db_url", "text://${dir}/db")
modparam("presence", "server_address", "sip:127.0.0.1:${udpPort}")
modparam("presence", "subs_db_mode", 0)
modparam("presence", "publ_cache", 0)
modparam("pua", "db_mode", 0)
# An extension nobody has called yet reads as idle, not as an empty body.
modparam("presence_dialoginfo", "force_dummy_dialog", 1)
modparam("pua", "outbound_proxy", "sip:127.0.0.1:${udpPort}")
modparam("pua_dialoginfo", "include_localremote", 0)
modparam("pua_dialoginfo", "override_lifetime", 300)
modparam("dialog", "enable_stats", 0)
`
    : '';
  return `#!KAMAILIO
debug=1
log_stderror=yes
memdbg=5
memlog=5
children=2
tcp_children=2
auto_aliases=no
alias="127.0.0.1"
listen=udp:127.0.0.1:${udpPort}
listen=tcp:127.0.0.1:${wsPort}
listen=tls:127.0.0.1:${wssPort}
enable_tls=yes
tcp_accept_no_cl=yes
tcp_connection_lifetime=3605

mpath="${MODULES}/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "sanity.so"
loadmodule "htable.so"
loadmodule "auth.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "nathelper.so"
loadmodule "xhttp.so"
loadmodule "websocket.so"
loadmodule "tls.so"
${presenceModules}
modparam("tls", "tls_method", "TLSv1.2+")
modparam("tls", "certificate", "${dir}/cert.pem")
modparam("tls", "private_key", "${dir}/key.pem")
modparam("tls", "verify_certificate", 0)
modparam("tls", "require_certificate", 0)
modparam("htable", "htable", "pw=>size=4;")
modparam("usrloc", "db_mode", 0)
modparam("registrar", "max_expires", 3600)
modparam("nathelper", "received_avp", "$avp(RECEIVED)")
modparam("registrar", "received_avp", "$avp(RECEIVED)")
modparam("rr", "append_fromtag", 1)

event_route[htable:mod-init] {
${pw}
}

request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  if (!sanity_check("17895", "7")) { exit; }
  if (nat_uac_test("64")) {
    force_rport();
    if (is_method("REGISTER")) fix_nated_register();
    else if (is_method("SUBSCRIBE")) fix_nated_contact();
    else add_contact_alias();
  }
  if (is_method("NOTIFY|BYE|REFER|SUBSCRIBE") && $env(QUELT_PBX_TRACE) != $null) xlog("L_ERR", "trace: $rm $ru from $si:$sp du=$du\n");
  if (has_totag()) {
    if (loose_route()) {
      handle_ruri_alias();
      route(RELAY);
      exit;
    }
    if (is_method("SUBSCRIBE") && uri == myself) { route(PRESENCE); exit; }
    if (is_method("ACK")) {
      if (t_check_trans()) { t_relay(); }
      exit;
    }
    sl_send_reply("404", "Not here");
    exit;
  }
  if (is_method("CANCEL")) {
    if (t_check_trans()) route(RELAY);
    exit;
  }
  t_check_trans();
  if (is_method("REGISTER")) {
    if (!is_present_hf("Authorization") || !pv_www_authenticate("$td", "$sht(pw=>$au)", "0")) {
      www_challenge("$td", "0");
      exit;
    }
    if ($au != $tU) { sl_send_reply("403", "Forbidden"); exit; }
    if (!save("location", "0x04")) sl_reply_error();
    exit;
  }
  if (is_method("PUBLISH")) {
    if ($si != "127.0.0.1" || $proto != "udp") { sl_send_reply("403", "Forbidden"); exit; }
    route(PRESENCE);
    exit;
  }
  if (is_method("INVITE|SUBSCRIBE|MESSAGE|REFER")) {
    if (!pv_proxy_authenticate("$fd", "$sht(pw=>$fU)", "0")) {
      proxy_challenge("$fd", "0");
      exit;
    }
    consume_credentials();
  }
  if (is_method("SUBSCRIBE")) { route(PRESENCE); exit; }
  # Numbers that answer with a fixed refusal, for the call outcomes.
  if (is_method("INVITE")) {
    if ($rU == "404") { sl_send_reply("404", "Not Found"); exit; }
    if ($rU == "480") { sl_send_reply("480", "Temporarily Unavailable"); exit; }
    if ($rU == "486") { sl_send_reply("486", "Busy Here"); exit; }
    if ($rU == "502") { sl_send_reply("502", "Bad Gateway"); exit; }
    if ($rU == "603") { sl_send_reply("603", "Decline"); exit; }
  }
${presence ? '  if (is_method("INVITE")) dlg_manage();' : ''}
  record_route();
  # A request to a phone's own contact (the target of an attended transfer).
  if ($ru =~ ";alias=") {
    handle_ruri_alias();
    route(RELAY);
    exit;
  }
  if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
  route(RELAY);
}

route[PRESENCE] {
${presence ? `  if (!t_newtran()) { sl_reply_error(); exit; }
  if (is_method("PUBLISH")) handle_publish();
  else handle_subscribe();
  t_release();` : '  sl_send_reply("489", "Bad Event");'}
  exit;
}

route[RELAY] {
  if (is_method("INVITE|UPDATE|REFER|NOTIFY|SUBSCRIBE")) t_on_reply("REPLY");
  if (!t_relay()) sl_reply_error();
  exit;
}

onreply_route[REPLY] {
  if (nat_uac_test("64")) add_contact_alias();
}

event_route[xhttp:request] {
  if ($hu =~ "^/pabx/ws" && $hdr(Upgrade) =~ "[Ww][Ee][Bb][Ss][Oo][Cc][Kk][Ee][Tt]") {
    if (ws_handle_handshake()) exit;
  }
  xhttp_reply("404", "Not Found", "", "");
}
`;
}

function waitForPort(port, timeoutMs) {
  const end = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const s = connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve();
      });
      s.once('error', () => {
        s.destroy();
        if (Date.now() > end) reject(new Error(`kamailio did not listen on ${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Starts Kamailio with `users` ({extension: password}). Returns its ports,
// `restart()` (same ports and users: the transport drops) and `stop()`.
export async function startKamailio(users, options = {}) {
  if (!kamailioInstalled()) throw new Error(`kamailio with its websocket and tls modules is not installed (${kamailioBinary})`);
  checkUsers(users);
  const dir = mkdtempSync(join(tmpdir(), 'quelt-pbx-'));
  execFileSync('openssl', ['req', '-x509', '-nodes', '-newkey', 'rsa:2048', '-days', '2', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'),
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const presence = options.presence !== false && presenceInstalled();
  // Fresh presence tables at every launch: a Kamailio killed while writing them
  // back on shutdown (the 5 s limit under load) leaves a table it cannot load.
  const freshTables = () => {
    if (!presence) return;
    mkdirSync(join(dir, 'db'), { recursive: true });
    for (const t of ['version', 'active_watchers', 'watchers', 'presentity', 'pua', 'xcap']) {
      if (existsSync(join(DBTEXT, t))) copyFileSync(join(DBTEXT, t), join(dir, 'db', t));
    }
  };
  const wsPort = options.wsPort || (await freePort());
  const wssPort = options.wssPort || (await freePort());
  const udpPort = options.udpPort || (await freePort());
  const cfg = join(dir, 'kamailio.cfg');
  writeFileSync(cfg, config({ dir, wsPort, wssPort, udpPort, users, presence }));
  let child = null;
  let log = '';
  const launch = async () => {
    log = '';
    freshTables();
    child = spawn(kamailioBinary, ['-f', cfg, '-DD', '-E', '-Y', join(dir, 'run'), '-P', join(dir, 'kamailio.pid'), '-w', dir], { stdio: ['ignore', 'pipe', 'pipe'] });
    mkdirSync(join(dir, 'run'), { recursive: true });
    child.stdout.on('data', (c) => (log += c));
    child.stderr.on('data', (c) => (log += c));
    const exited = new Promise((_, reject) => child.once('exit', (code) => reject(new Error(`kamailio exited (${code}):\n${log.slice(-4000)}`))));
    await Promise.race([waitForPort(wssPort, 10000), exited]);
    child.removeAllListeners('exit');
  };
  const halt = async () => {
    if (!child || child.exitCode !== null || child.signalCode) return;
    const c = child;
    await new Promise((r) => {
      const t = setTimeout(() => {
        c.kill('SIGKILL');
        r();
      }, 5000);
      c.once('exit', () => {
        clearTimeout(t);
        r();
      });
      c.kill('SIGTERM');
    });
  };
  mkdirSync(join(dir, 'run'), { recursive: true });
  await launch();
  return {
    wsPort,
    wssPort,
    udpPort,
    presence,
    address: `127.0.0.1:${wssPort}`,
    wssUrl: `wss://127.0.0.1:${wssPort}/pabx/ws`,
    dir,
    log: () => log,
    async restart(pauseMs = 0) {
      await halt();
      if (pauseMs) await new Promise((r) => setTimeout(r, pauseMs));
      await launch();
    },
    halt,
    start: launch,
    async stop() {
      await halt();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
