/*
 * Runs openconnect as a child process and keeps the tunnel's state in one Core that several
 * threads share under its mutex. Connect starts the child and hands it to two detached threads:
 * one scans its output for the tunnel address, the other waits for its end and sets the resulting
 * state. The poll thread turns connecting into connected once an address is known, then samples
 * traffic and latency. Disconnect only signals the child, and the state follows when the waiting
 * thread has seen it end. The detached threads hold Core by shared pointer, so they may outlive
 * the Manager.
 */
#include "internal/vpn/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"

namespace quelt::vpn {

namespace {

using SysClock = std::chrono::system_clock;

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result is never empty: "openconnect" gives ".", "/openconnect" gives "/" and
// "/usr/sbin/openconnect" gives "/usr/sbin".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error errnoError(int e) { return Error::New(strerror(e)); }

// Connect refuses while this holds and tick works only while it holds, so a tunnel that ended in
// kError can be connected again directly.
bool tunnelUp(const State& s) { return s == kConnecting || s == kConnected; }

// How a child ended, in the words a user sees after "openconnect exited: ".
std::string exitText(int status) {
  if (WIFEXITED(status)) return Format("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ToLowerASCII(strsignal(WTERMSIG(status)));
    return "signal: " + name;
  }
  return Format("wait status %d", status);
}

}  // namespace

// One openconnect process. Signals go through here so that a process that
// has been reaped (and whose id may be reused) is never signalled.
struct Child {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  // Set in the same hold of mu that reaps the process, so while it is false under mu, pid still
  // names our child.
  bool exited = false;

  Error Signal(int sig) {
    std::lock_guard lock(mu);
    if (exited) return Error::New("the process has already ended");
    if (::kill(pid, sig) != 0) return errnoError(errno);
    return {};
  }
  // True when the process ended within d.
  bool WaitExit(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so a process that has already ended returns true at
    // once.
    return cv.wait_for(lock, d, [&] { return exited; });
  }
};

// mu guards the fields from state down to txBytes and latMs, and idle waits on it. cfg is filled
// in before the poll thread starts and only read afterwards; pollMu guards stopping alone.
struct Manager::Core {
  Config cfg;

  mutable std::mutex mu;
  State state = kDisconnected;
  std::string errMsg;
  std::string server;
  std::string user;
  std::string ip;
  // The address readOutput found; tick falls back on it while no adapter matches.
  std::string parsedIP;
  std::optional<SysClock::time_point> since;
  // The running child, or null. The detached threads compare their own child with it, so a late
  // one from an earlier connection cannot change a newer one's state.
  std::shared_ptr<Child> cmd;
  // Tells waitExit whether an end was asked for (kDisconnected) or not (kError).
  bool stopReq = false;
  uint32_t ifIndex = 0;
  uint32_t prevIn = 0, prevOut = 0;
  bool havePrev = false;
  std::chrono::steady_clock::time_point prevAt;
  double downBps = 0, upBps = 0;
  uint64_t rxBytes = 0, txBytes = 0;
  double latMs = 0;
  std::condition_variable idle;  // signalled when cmd is cleared

  std::mutex pollMu;
  std::condition_variable pollCv;
  bool stopping = false;
  std::thread poller;

  // Callers hold mu. The server, user and error text are left alone, so a snapshot taken after a
  // failure still shows them.
  void clearTunnel() {
    ip.clear();
    parsedIP.clear();
    since.reset();
    ifIndex = 0;
    havePrev = false;
    downBps = upBps = 0;
    rxBytes = txBytes = 0;
    latMs = 0;
  }

  void pollLoop();
  void tick();
};

// ---- child output and exit

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Owns fd and closes it at end of file or on a read error.
void readOutput(std::shared_ptr<Manager::Core> core, std::shared_ptr<Child> child, int fd) {
  std::string buf;
  char chunk[4096];
  bool scanning = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!scanning) continue;  // draining
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      auto nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto addr = AddressFromLine(line)) {
        std::lock_guard lock(core->mu);
        // Without this check, output left over from an earlier child could give its address to the
        // present connection.
        if (core->cmd == child) core->parsedIP = *addr;
      }
      start = nl + 1;
    }
    // Keeps the unfinished last line for the next read: "Connected as 10.1" followed by ".2.3\n"
    // is scanned as one line.
    buf.erase(0, start);
    // A line too long to be one of openconnect's: stop reading lines and
    // just drain the pipe so the child never blocks on it.
    if (buf.size() > kMaxLine) {
      scanning = false;
      buf.clear();
    }
  }
  ::close(fd);
}

void waitExit(std::shared_ptr<Manager::Core> core, std::shared_ptr<Child> child) {
  siginfo_t info{};
  // Wait without reaping first, so Signal never reaches a reused id.
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(child->mu);
    // The waitid above has already seen the end, so this returns promptly and mu is held only
    // briefly.
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->exited = true;
  }
  child->cv.notify_all();
  std::lock_guard lock(core->mu);
  if (core->cmd != child) return;
  core->cmd.reset();
  core->clearTunnel();
  if (core->stopReq) {
    core->state = kDisconnected;
    core->errMsg.clear();
  } else {
    core->state = kError;
    // An exit status of 0 that nobody asked for is taken as the server ending the session.
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    core->errMsg = clean ? "connection closed by the server" : "openconnect exited: " + exitText(status);
  }
  core->idle.notify_all();
}

}  // namespace

std::optional<std::string> AddressFromLine(std::string_view line) {
  static const std::string_view kWords[] = {"connected as", "configured as", "assigned"};
  const std::string lower = ToLowerASCII(line);
  size_t best = std::string::npos;
  std::optional<std::string> found;
  for (auto word : kWords) {
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      if (at >= best) break;
      size_t i = at + word.size();
      size_t ws = i;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n' || lower[i] == '\f' || lower[i] == '\r')) i++;
      // The keyword must be followed by white space; otherwise the search goes on one character
      // further.
      if (i == ws) continue;
      size_t startIP = i;
      bool ok = true;
      for (int group = 0; group < 4 && ok; group++) {
        if (group > 0) {
          if (i < lower.size() && lower[i] == '.') i++;
          else ok = false;
        }
        size_t digits = 0;
        while (ok && digits < 3 && i < lower.size() && lower[i] >= '0' && lower[i] <= '9') {
          i++;
          digits++;
        }
        if (digits == 0) ok = false;
      }
      if (!ok) continue;
      best = at;
      found = std::string(line.substr(startIP, i - startIP));
      break;
    }
  }
  return found;
}

Result<std::string> FindOpenconnect() {
  // Only the system's: the tunnel runs as root, and a copy beside the
  // program would be as safe as that folder, which we do not control.
  for (const char* c : {"/usr/sbin/openconnect", "/usr/bin/openconnect"}) {
    if (isRegularFile(c)) return std::string(c);
  }
  return Error::New("openconnect not found \xE2\x80\x94 install the openconnect package (apt-get install openconnect)");
}

// "host:4443" gives "host" and "[::1]:4443" gives "::1"; a name without a colon comes back
// unchanged.
std::string ServerHost(const std::string& server) {
  std::string_view s = server;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) return std::string(s.substr(1, close - 1));
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos) s = s.substr(0, colon);
  return std::string(s);
}

// ---- manager

std::shared_ptr<Manager> Manager::New(Config cfg) {
  auto core = std::make_shared<Core>();
  if (!cfg.listAdapters) cfg.listAdapters = ListAdapters;
  if (!cfg.ping) cfg.ping = Ping;
  // A period of zero or less would make the poll's wait return at once and the loop spin.
  if (cfg.pollPeriod.count() <= 0) cfg.pollPeriod = std::chrono::milliseconds(1000);
  core->cfg = std::move(cfg);
  // A plain pointer is enough here, because the destructor joins this thread before it lets go of
  // core_.
  core->poller = std::thread([c = core.get()] { c->pollLoop(); });
  return std::shared_ptr<Manager>(new Manager(core));
}

// Joins the poll first, which can take as long as a tick in progress, then kills the child without
// waiting. The detached threads finish on their own references.
Manager::~Manager() {
  {
    std::lock_guard lock(core_->pollMu);
    core_->stopping = true;
  }
  core_->pollCv.notify_all();
  if (core_->poller.joinable()) core_->poller.join();
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(core_->mu);
    child = core_->cmd;
    core_->stopReq = true;
  }
  if (child) (void)child->Signal(SIGKILL);
}

Result<std::string> Manager::Openconnect() const {
  if (!core_->cfg.openconnect.empty()) {
    // A configured path is final: if it is not a regular file the call fails and does not fall
    // back to the system's program.
    if (isRegularFile(core_->cfg.openconnect)) return core_->cfg.openconnect;
    return Errorf("openconnect not found at %s", core_->cfg.openconnect.c_str());
  }
  return FindOpenconnect();
}

Error Manager::Connect(const Options& o) {
  if (auto err = Validate(o)) return err;
  if (auto err = CheckAllowed(o.Server)) return err;
  if (o.Password.empty()) return Error::New("AD password is required");
  std::string line = o.Password + o.OTP;
  // openconnect reads the password as one line, so a line break inside it would cut it short.
  if (line.find_first_of("\r\n") != std::string::npos) {
    return Error::New("the password and the one-time code cannot contain line breaks");
  }
  line += '\n';
  auto [exe, ferr] = Openconnect();
  if (ferr) return ferr;

  // Held until the return, so two simultaneous calls cannot both pass the state check and start a
  // child each.
  std::lock_guard lock(core_->mu);
  if (tunnelUp(core_->state)) return Error::New("already connected \xE2\x80\x94 disconnect first");

  const std::string dir = dirOf(exe);
  std::vector<std::string> args = {exe,          "--protocol=anyconnect", "--user=" + o.Username, "--passwd-on-stdin",
                                   "--non-inter", std::string("--interface=") + kAdapterName};
  if (isRegularFile(JoinPath({dir, "cacert.pem"}))) args.push_back("--cafile=" + JoinPath({dir, "cacert.pem"}));
  if (!o.ServerCert.empty()) args.push_back("--servercert=" + o.ServerCert);
  // Ends the options, so a server text that starts with a dash is not read as one.
  args.push_back("--");
  args.push_back(o.Server);

  // Its own session (a console's Ctrl+C is not for it); the credentials wait
  // in its input before it exists.
  ProcessOptions po;
  po.dir = dir;
  po.input = line;
  auto [proc, serr] = StartPiped(args, po);
  // Scrub our copy of the credentials.
  std::fill(line.begin(), line.end(), '\0');
  if (Is(serr, ErrInputTooLarge)) return Error::New("the password and the one-time code are too long");
  if (serr) return Wrapf(serr, "starting openconnect: %w");
  const ProcessId pid = proc.pid;
  const int outFd = proc.output;

  auto child = std::make_shared<Child>();
  child->pid = pid;
  auto& c = *core_;
  c.state = kConnecting;
  c.errMsg.clear();
  c.server = o.Server;
  c.user = o.Username;
  c.clearTunnel();
  c.cmd = child;
  // Left set from an earlier Disconnect, it would make a failure of this child look like a
  // requested end.
  c.stopReq = false;
  std::thread(readOutput, core_, child, outFd).detach();
  std::thread(waitExit, core_, child).detach();
  return {};
}

Error Manager::Disconnect() {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->cmd) return Error::New("not connected");
    // Set before the signal goes out, so waitExit cannot mistake the end for a failure.
    core_->stopReq = true;
    child = core_->cmd;
  }
  // SIGTERM lets openconnect log out and undo its routes; one that does not
  // end in time is killed.
  if (auto err = child->Signal(SIGTERM)) return Wrapf(err, "stopping openconnect: %w");
  // Waits on the child alone and ends early when the child does; the caller is not held up for the
  // grace period.
  std::thread([child, grace = core_->cfg.killGrace] {
    if (!child->WaitExit(grace)) (void)child->Signal(SIGKILL);
  }).detach();
  return {};
}

void Manager::Stop(std::chrono::milliseconds timeout) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(core_->mu);
    child = core_->cmd;
  }
  if (!child) return;
  (void)Disconnect();
  if (!child->WaitExit(timeout)) {
    (void)child->Signal(SIGKILL);
    child->WaitExit(std::chrono::seconds(2));
  }
  // The child is marked as ended before Core is updated. Waiting for cmd to change lets a Snapshot
  // taken after Stop show the outcome, with one second as the limit.
  std::unique_lock lock(core_->mu);
  core_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return core_->cmd != child; });
}

vpn::Snapshot Manager::Snapshot() const {
  std::lock_guard lock(core_->mu);
  const auto& c = *core_;
  vpn::Snapshot s;
  s.state = c.state;
  s.server = c.server;
  s.username = c.user;
  s.ip = c.ip;
  s.error = c.errMsg;
  s.downBps = c.downBps;
  s.upBps = c.upBps;
  s.rxBytes = c.rxBytes;
  s.txBytes = c.txBytes;
  s.latencyMs = c.latMs;
  if (c.since) {
    s.since = std::chrono::duration_cast<std::chrono::seconds>(c.since->time_since_epoch()).count();
    auto up = std::chrono::duration_cast<std::chrono::seconds>(SysClock::now() - *c.since).count();
    // The wall clock can be set back while connected, which would make the difference negative.
    s.uptime = up > 0 ? up : 0;
  }
  return s;
}

// ---- poll

void Manager::Core::pollLoop() {
  for (;;) {
    {
      std::unique_lock lock(pollMu);
      if (pollCv.wait_for(lock, cfg.pollPeriod, [&] { return stopping; })) return;
    }
    tick();
  }
}

// Copies what it needs under mu, runs the slow probes without it so that Snapshot is not blocked,
// then locks again to store the results.
void Manager::Core::tick() {
  State st;
  std::string srv, parsed;
  {
    std::lock_guard lock(mu);
    st = state;
    srv = server;
    parsed = parsedIP;
  }
  if (!tunnelUp(st)) return;

  std::optional<Adapter> found;
  auto adapters = cfg.listAdapters();
  // The needles are in order of preference: each is tried on every adapter before the next, so
  // list order matters only among adapters matching the same one.
  for (const char* needle : {kAdapterName, "openconnect", "wintun"}) {
    for (const auto& a : adapters) {
      if (!a.ipv4.empty() && ToLowerASCII(a.name + " " + a.description).find(needle) != std::string::npos) {
        found = a;
        break;
      }
    }
    if (found) break;
  }
  std::string addr = found ? found->ipv4 : parsed;
  uint32_t index = found ? found->index : 0;
  std::optional<std::pair<uint32_t, uint32_t>> counters;
  if (index != 0) counters = ReadCounters(cfg.sysfsRoot, *found);
  double lat = 0;
  if (st == kConnected) lat = cfg.ping(ServerHost(srv));

  std::lock_guard lock(mu);
  // The child may have ended during the probes; storing now would refill what clearTunnel has just
  // emptied.
  if (!tunnelUp(state)) return;
  if (!addr.empty()) {
    if (state == kConnecting) {
      state = kConnected;
      since = SysClock::now();
    }
    ip = addr;
    ifIndex = index;
  }
  if (counters) {
    auto now = std::chrono::steady_clock::now();
    auto [in, out] = *counters;
    // The first sample after a connect is only a baseline, so rates and totals start with the
    // second.
    if (havePrev) {
      // Unsigned 32-bit differences count a wrapped counter correctly.
      uint32_t dIn = in - prevIn, dOut = out - prevOut;
      // Bits per second over the time the sample really covers (a slow
      // ping can stretch it past one period).
      double secs = std::chrono::duration<double>(now - prevAt).count();
      if (secs <= 0) secs = 1;
      // For example, 125000 bytes in 1 second give 1000000 bits per second. Across a wrap, from
      // 4294967290 to 10, the difference is 16.
      downBps = dIn * 8.0 / secs;
      upBps = dOut * 8.0 / secs;
      rxBytes += dIn;
      txBytes += dOut;
    }
    prevIn = in;
    prevOut = out;
    prevAt = now;
    havePrev = true;
  }
  // A ping without an answer gives 0 and leaves the last measured latency in place.
  if (lat > 0) latMs = lat;
}

}  // namespace quelt::vpn
