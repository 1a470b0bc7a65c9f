// The PBX's secure WebSocket: a TLS listener of its own, with a certificate
// of its own, that answers the WebSocket upgrade at "/pabx/ws" and echoes
// every message back. Frames are read and written here, over the raw
// connection the TLS server hands over after the 101.
#include <openssl/sha.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

// Serves the PBX's WebSocket endpoint and keeps a log of the requests it gets. StartPBX opens the
// listener, whose requests reach serveRequest: it logs each one, then holds it, refuses it, or
// answers 101 and leaves the connection to echo. Server threads and the Sim methods share the log,
// switches and counters under one mutex, while server, leaf and addr are set during the start and
// read without it. Held requests sleep on the condition variable, so a change to stopping or
// generation must be followed by a notify.
struct PBXArea {
  std::unique_ptr<TlsServer> server;
  KeyCert leaf;
  std::string addr;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool silent = false;
  bool stopping = false;
  uint64_t generation = 0;  // moved on by every ClosePBXConnections
  std::vector<Sim::PBXRequest> seen;
  uint64_t seenBase = 0;  // sequence number of seen[0]
  int sessions = 0;
};

namespace {

constexpr const char* kPath = "/pabx/ws";
// 16 MiB, compared with the fragments collected so far plus the length of the next one. Exactly 16
// MiB still passes.
constexpr size_t kMaxMessage = 16u << 20;
constexpr size_t kSeenKeep = 10000;

// Close codes.
constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kBadData = 1007;
constexpr uint16_t kTooBig = 1009;

// Looks for a token in a comma-separated header value, ignoring ASCII case: "keep-alive, Upgrade"
// contains "upgrade".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (EqualFoldASCII(TrimSpace(list.substr(0, comma)), token)) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

// Proves to the client that the upgrade was understood, as RFC 6455 defines it: the key's base64
// text, not its decoded bytes, is joined to the fixed GUID and hashed.
std::string acceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// Builds one final, unmasked frame, since a server must not mask. Lengths below 126 fit the second
// byte; 300 becomes 126, 1, 44; from 65536 on, 127 and eight big-endian bytes are used.
std::string frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += char(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += char(n);
  } else if (n < 65536) {
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(127);
    for (int i = 7; i >= 0; i--) f += char((uint64_t(n) >> (i * 8)) & 0xff);
  }
  f += payload;
  return f;
}

// The braces make a string of two characters, high byte first: 1002 gives 0x03 0xEA. Parentheses
// would mean a count and a fill character.
std::string closePayload(uint16_t code) { return std::string{char(code >> 8), char(code & 0xff)}; }

// Leaves out 1004 to 1006, which are reserved and may not appear in a close frame, and the
// unassigned ranges.
bool validCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

// Reads exactly n bytes from a connection.
class Reader {
 public:
  explicit Reader(Conn& c) : c_(c) {}
  // A read may return less than asked, hence the loop. The end of the stream counts as failure
  // even after some bytes have arrived.
  bool Exact(char* out, size_t n) {
    while (n > 0) {
      auto [k, err] = c_.Read(out, n);
      if (err || k == 0) return false;
      out += k;
      n -= k;
    }
    return true;
  }

 private:
  Conn& c_;
};

// The echo session after the 101: messages come back whole, in one frame of
// their own kind; pings get pongs; a close is answered and ends the session.
// A peer that breaks the protocol gets a close with the reason code.
void echo(Conn& c) {
  Reader r(c);
  auto fail = [&](uint16_t code) {
    c.Write(frame(0x8, closePayload(code)));
    c.Close();
  };
  std::string message;
  uint8_t messageOp = 0;  // opcode of the fragmented message under way, 0: none
  for (;;) {
    // For example 0x81 0x85 is a final text frame, masked, with 5 bytes of payload. Lengths 126
    // and 127 are markers for a longer length field that follows.
    unsigned char h[2];
    if (!r.Exact(reinterpret_cast<char*>(h), 2)) return;
    bool fin = h[0] & 0x80;
    uint8_t rsv = h[0] & 0x70;
    uint8_t op = h[0] & 0x0f;
    bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (!r.Exact(reinterpret_cast<char*>(e), 2)) return;
      len = (uint64_t(e[0]) << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      if (!r.Exact(reinterpret_cast<char*>(e), 8)) return;
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    // No extension was agreed, and a client must mask.
    if (rsv != 0 || !masked) return fail(kProtocolError);
    bool control = op & 0x8;
    if (control && (!fin || len > 125)) return fail(kProtocolError);
    if (op != 0x0 && op != 0x1 && op != 0x2 && op != 0x8 && op != 0x9 && op != 0xA) return fail(kProtocolError);
    if (!control && message.size() + len > kMaxMessage) return fail(kTooBig);
    unsigned char mask[4];
    // The mask is present even when the payload is empty, so it is read before the length is
    // looked at.
    if (!r.Exact(reinterpret_cast<char*>(mask), 4)) return;
    std::string payload(size_t(len), '\0');
    if (len > 0 && !r.Exact(payload.data(), payload.size())) return;
    for (size_t i = 0; i < payload.size(); i++) payload[i] = char(payload[i] ^ mask[i % 4]);

    switch (op) {
      case 0x9:
        // The continue skips the code after the switch, so a ping between two fragments leaves the
        // collected message alone.
        if (!c.Write(frame(0xA, payload))) return;
        continue;
      case 0xA:
        continue;
      case 0x8: {
        // A close carries either nothing or a two-byte code with optional text, so one byte cannot
        // be valid.
        if (payload.size() == 1) return fail(kProtocolError);
        if (payload.size() >= 2) {
          uint16_t code = uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
          if (!validCloseCode(code)) return fail(kProtocolError);
          if (!ValidUTF8(std::string_view(payload).substr(2))) return fail(kBadData);
          // Returns the peer's code without its reason text.
          c.Write(frame(0x8, payload.substr(0, 2)));
        } else {
          c.Write(frame(0x8, ""));
        }
        c.Close();
        return;
      }
      case 0x0:
        if (messageOp == 0) return fail(kProtocolError);
        break;
      default:  // text or binary
        if (messageOp != 0) return fail(kProtocolError);
        messageOp = op;
        break;
    }
    message += payload;
    if (!fin) continue;
    // Checked on the whole message only, because a character of several bytes may be split between
    // fragments.
    if (messageOp == 0x1 && !ValidUTF8(message)) return fail(kBadData);
    // Uses messageOp, as op is 0 when the last frame was a continuation.
    if (!c.Write(frame(messageOp, message))) return;
    message.clear();
    messageOp = 0;
  }
}

// Logs the request before judging it, so refused and held ones appear too. The status is filled in
// later through the sequence number; a held request never gets one here.
void serveRequest(PBXArea& p, Req& req, Resp& resp) {
  Sim::PBXRequest rec;
  rec.method = req.method;
  rec.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  rec.lines.push_back(rec.method + " " + rec.target + " HTTP/1.1");
  for (auto& [k, v] : req.headers) rec.lines.push_back(k + ": " + v);
  rec.headers = req.headers;
  uint64_t seq;
  uint64_t generation;
  bool silent;
  {
    std::lock_guard lock(p.mu);
    // At 10000 entries the oldest 5000 go and seenBase rises by 5000. Sequence numbers stay valid:
    // entry 9999 moves to index 4999, and the new one gets 10000.
    if (p.seen.size() >= kSeenKeep) {
      p.seen.erase(p.seen.begin(), p.seen.begin() + kSeenKeep / 2);
      p.seenBase += kSeenKeep / 2;
    }
    p.seen.push_back(rec);
    seq = p.seenBase + p.seen.size() - 1;
    // Taken under the same lock as the log entry, so a ClosePBXConnections that runs before the
    // wait begins is still noticed.
    generation = p.generation;
    silent = p.silent;
  }
  auto answer = [&](int status) {
    std::lock_guard lock(p.mu);
    // The log may have been cleared or trimmed meanwhile.
    if (seq >= p.seenBase && seq - p.seenBase < p.seen.size()) p.seen[seq - p.seenBase].status = status;
  };

  if (silent) {
    // Hold the connection without a word until it is dropped; what is sent
    // afterwards goes nowhere, the socket being shut down by then.
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, [&] { return p.stopping || p.generation != generation; });
    resp.takeover = [](Conn& c) { c.Close(); };
    return;
  }

  auto refuse = [&](int status, const std::string& text) {
    resp.status = status;
    resp.SetHeader("Content-Type", "text/plain; charset=utf-8");
    resp.body = text + "\n";
    answer(status);
  };
  // The first failed check decides the status: a POST to another path gets 404, not 405.
  if (req.path != kPath) return refuse(404, "not found");
  if (req.method != "GET") {
    resp.SetHeader("Allow", "GET");
    return refuse(405, "method not allowed");
  }
  if (!hasToken(req.Header("Upgrade"), "websocket")) {
    resp.SetHeader("Upgrade", "websocket");
    resp.SetHeader("Connection", "Upgrade");
    return refuse(426, "websocket upgrade required");
  }
  if (!hasToken(req.Header("Connection"), "upgrade")) return refuse(400, "connection upgrade required");
  if (TrimSpace(req.Header("Sec-WebSocket-Version")) != "13") {
    resp.SetHeader("Sec-WebSocket-Version", "13");
    return refuse(426, "unsupported websocket version");
  }
  std::string key(TrimSpace(req.Header("Sec-WebSocket-Key")));
  auto [raw, keyErr] = Base64Decode(key);
  // Decoded only to check the length; the accept key is made from the text.
  if (keyErr || raw.size() != 16) return refuse(400, "bad websocket key");

  resp.status = 101;
  resp.SetHeader("Upgrade", "websocket");
  resp.SetHeader("Connection", "Upgrade");
  resp.SetHeader("Sec-WebSocket-Accept", acceptKey(key));
  // Subprotocol names are case-sensitive; only SIP is spoken here.
  std::string protocols = req.Header("Sec-WebSocket-Protocol");
  std::string_view rest = protocols;
  // Without "sip" in the list the header is left out and the upgrade still succeeds.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (TrimSpace(rest.substr(0, comma)) == "sip") {
      resp.SetHeader("Sec-WebSocket-Protocol", "sip");
      break;
    }
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  answer(101);
  PBXArea* area = &p;
  resp.takeover = [area](Conn& c) {
    {
      // The lock covers only the counter. Held during echo, it would block other requests and the
      // Sim methods for the whole session.
      std::lock_guard lock(area->mu);
      area->sessions++;
    }
    echo(c);
    std::lock_guard lock(area->mu);
    area->sessions--;
  };
}

std::vector<std::string> leafHosts(const std::string& host) {
  std::vector<std::string> hosts{"127.0.0.1", "localhost", "::1"};
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.insert(hosts.begin(), host);
  return hosts;
}

}  // namespace

// Stores the area in st.pbx only once every step has succeeded, so after a failure the accessors
// act as if there were no PBX.
Error StartPBX(Sim::State& st) {
  auto p = std::make_shared<PBXArea>();
  KeyCert ca;
  {
    std::lock_guard lock(st.mu);
    ca = st.ca;
  }
  auto [leaf, leafErr] = MakeLeaf(leafHosts(st.opts.host), st.opts.pbxUseCA ? &ca : nullptr);
  if (leafErr) return Wrapf(leafErr, "pbx certificate: %w");
  p->leaf = leaf;
  // The handler gets a plain pointer: a shared_ptr would make the area own itself through its
  // server and never be freed.
  PBXArea* raw = p.get();
  auto [server, err] =
      TlsServer::Listen(st.opts.host, st.opts.pbxPort, [raw](Req& q, Resp& r) { serveRequest(*raw, q, r); });
  if (err) return Wrapf(err, "pbx: %w");
  // An IPv6 address needs brackets before the port, as in "[::1]:5061".
  std::string host = st.opts.host.find(':') != std::string::npos ? "[" + st.opts.host + "]" : st.opts.host;
  p->addr = host + ":" + std::to_string(server->Port());
  if (auto e = server->SetIdentity(leaf.certPEM, leaf.keyPEM)) return Wrapf(e, "pbx: %w");
  p->server = std::move(server);
  st.pbx = std::move(p);
  return {};
}

// Wakes held requests before stopping the server, so their handlers can return. The stopping flag
// is not reset, and st.pbx stays set.
void StopPBX(Sim::State& st) {
  auto p = st.pbx;
  if (!p) return;
  {
    std::lock_guard lock(p->mu);
    p->stopping = true;
    p->server->DropConnections();
  }
  p->cv.notify_all();
  p->server->Stop();
}

std::string Sim::PBXAddr() const { return st_->pbx ? st_->pbx->addr : ""; }
uint16_t Sim::PBXPort() const { return st_->pbx ? st_->pbx->server->Port() : 0; }
std::string Sim::PBXFingerprint() const { return st_->pbx ? st_->pbx->leaf.fingerprint : ""; }
std::string Sim::PBXCertPEM() const { return st_->pbx ? st_->pbx->leaf.certPEM : ""; }

std::vector<Sim::PBXRequest> Sim::PBXUpgrades() const {
  if (!st_->pbx) return {};
  std::lock_guard lock(st_->pbx->mu);
  return st_->pbx->seen;
}

void Sim::ClearPBXUpgrades() {
  if (!st_->pbx) return;
  std::lock_guard lock(st_->pbx->mu);
  // Moves the base past the cleared entries. After three are cleared from base 0, a late answer
  // for number 2 is dropped instead of marking a newer request, which starts at 3.
  st_->pbx->seenBase += st_->pbx->seen.size();
  st_->pbx->seen.clear();
}

// Affects requests that arrive later. Those already held stay held when this is turned off, as
// their wait does not look at it.
void Sim::SetPBXSilent(bool silent) {
  if (!st_->pbx) return;
  std::lock_guard lock(st_->pbx->mu);
  st_->pbx->silent = silent;
}

void Sim::ClosePBXConnections() {
  auto& p = st_->pbx;
  if (!p) return;
  {
    // Under the lock, so a held silent connection is either shut down here
    // or starts waiting on the new generation.
    std::lock_guard lock(p->mu);
    p->server->DropConnections();
    // A request logged after this takes the new number and is held until the next call.
    p->generation++;
  }
  p->cv.notify_all();
}

// Counts connections inside echo, so the number falls only once echo has noticed the end of its
// connection.
int Sim::PBXSessions() const {
  if (!st_->pbx) return 0;
  std::lock_guard lock(st_->pbx->mu);
  return st_->pbx->sessions;
}

}  // namespace quelt::corvelsim
