// corvel-sim: serves the development appliance until interrupted.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/corvel-sim/sim.h"

namespace {

// Turns the command line into simulator options, starts the simulator, prints how to reach it and
// waits for SIGINT or SIGTERM. Most options go straight into the struct passed to Sim::Start;
// extra accounts and certificate files are kept aside, because they need the running simulator.
// Both signals must be blocked before the start, so that threads created there inherit the mask
// and sigwait receives them. The exit status is 2 for a bad command line, 1 for a failed start or
// file, and 0 after --help or a signal.
const char* kUsage =
    "usage: corvel-sim [--port N] [--host IP] [--base-path P] [--user NAME] [--password PW]\n"
    "                  [--sso] [--use-ca] [--ca-out FILE] [--cert-out FILE] [--verbose]\n"
    "                  [--no-pbx] [--pbx-port N] [--pbx-use-ca] [--pbx-cert-out FILE]\n"
    "                  [--files-root DIR] [--files-scale] [--files-latency MS] [--request-log FILE]\n"
    "                  [--add-user NAME]... [--updates DIR]\n"
    "\n"
    "Serves a development Corvel appliance over HTTPS until interrupted.\n"
    "  --port N         port to listen on (default 0: any free port)\n"
    "  --host IP        address to listen on (default 127.0.0.1)\n"
    "  --base-path P    base path of every route, e.g. /corvel\n"
    "  --user NAME      the demo account (default demo)\n"
    "  --password PW    its password (default: $CORVEL_SIM_PASSWORD, else a random one)\n"
    "  --sso            offer single sign-on through the built-in identity provider\n"
    "  --use-ca         serve a certificate issued by a test CA instead of a self-signed one\n"
    "  --ca-out FILE    write the test CA certificate (PEM) to FILE\n"
    "  --cert-out FILE  write the served certificate (PEM) to FILE\n"
    "  --verbose        one line per request on standard error\n"
    "  --no-pbx         no PBX WebSocket listener\n"
    "  --pbx-port N     port of the PBX WebSocket listener (default 0: any free port)\n"
    "  --pbx-use-ca     PBX certificate issued by the test CA instead of a self-signed one\n"
    "  --pbx-cert-out FILE  write the PBX certificate (PEM) to FILE\n"
    "  --files-root DIR one folder per share below DIR (default: demo shares in a\n"
    "                   temporary folder, removed at the end)\n"
    "  --files-scale    the demo shares also hold \"Projects/Many files\" (10,000 files)\n"
    "                   and \"Projects/Large.bin\" (1 GiB, sparse)\n"
    "  --files-latency MS  wait MS milliseconds (\"20\" or \"20ms\") before answering\n"
    "                   each files request\n"
    "  --request-log FILE  append one line per request: method, path?query, Range, status\n"
    "                   and, for a request with a body, its Content-Length\n"
    "  --add-user NAME  another account with the same password and the next\n"
    "                   softphone extension (202, 203, ...); may be repeated\n"
    "  --updates DIR    serve the client's update packages (quelt-client_<version>_<arch>.deb)\n"
    "                   in DIR under /updates/, with /updates/manifest.json listing them\n";

// A failed open leaves the stream in a failed state, so it needs no check of its own. The flush
// comes before the result is taken, because a full disk may show only when the buffer is written
// out.
bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return bool(f.flush());
}

}  // namespace

int main(int argc, char** argv) {
  quelt::corvelsim::Options o;
  std::string caOut, certOut, pbxCertOut;
  std::vector<std::string> addUsers;
  bool verbose = false;
  std::string requestLog;
  // Read before the arguments, so that --password overrides the environment.
  if (const char* pw = getenv("CORVEL_SIM_PASSWORD")) o.password = pw;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed as an option afterwards. Whatever
    // comes next is taken, even with leading dashes: "--user --sso" names the account "--sso".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "corvel-sim: %s needs a value\n%s", a.c_str(), kUsage);
        exit(2);
      }
      return argv[++i];
    };
    // Testing *end refuses trailing text: for "80x" strtol stops at the x. The upper bound is the
    // largest uint16_t, so the cast loses nothing, and 0 passes as "any free port".
    auto port = [&](uint16_t& out) {
      std::string v = value();
      char* end = nullptr;
      long p = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 0 || p > 65535) {
        fprintf(stderr, "corvel-sim: bad port %s\n", v.c_str());
        return false;
      }
      out = uint16_t(p);
      return true;
    };
    if (a == "--port") {
      if (!port(o.port)) return 2;
    } else if (a == "--host") {
      o.host = value();
    } else if (a == "--base-path") {
      o.basePath = value();
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--sso") {
      o.sso = true;
    } else if (a == "--use-ca") {
      o.useCA = true;
    } else if (a == "--ca-out") {
      caOut = value();
    } else if (a == "--cert-out") {
      certOut = value();
    } else if (a == "--no-pbx") {
      o.pbx = false;
    } else if (a == "--pbx-port") {
      if (!port(o.pbxPort)) return 2;
    } else if (a == "--pbx-use-ca") {
      o.pbxUseCA = true;
    } else if (a == "--pbx-cert-out") {
      pbxCertOut = value();
    } else if (a == "--files-root") {
      o.filesRoot = value();
    } else if (a == "--files-scale") {
      o.filesScale = true;
    } else if (a == "--files-latency") {
      std::string v = value();
      // "20ms" is cut to "20". A bare "ms" is too short to be cut and fails the number check
      // below.
      if (v.size() > 2 && v.compare(v.size() - 2, 2, "ms") == 0) v.resize(v.size() - 2);
      char* end = nullptr;
      long ms = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || ms < 0 || ms > 60000) {
        // Prints argv[i], which value() has moved on to, because v may have lost its suffix by
        // now.
        fprintf(stderr, "corvel-sim: bad latency %s\n", argv[i]);
        return 2;
      }
      o.filesLatencyMs = int(ms);
    } else if (a == "--request-log") {
      requestLog = value();
    } else if (a == "--updates") {
      o.updatesDir = value();
    } else if (a == "--add-user") {
      addUsers.push_back(value());
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "corvel-sim: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (verbose) o.log = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
  if (!requestLog.empty()) {
    FILE* f = fopen(requestLog.c_str(), "a");
    if (!f) {
      fprintf(stderr, "corvel-sim: cannot open %s: %s\n", requestLog.c_str(), strerror(errno));
      return 1;
    }
    // Line buffering puts each request in the file as soon as its newline is written, so the log
    // can be followed while the simulator runs. It has to be set before the first write.
    setvbuf(f, nullptr, _IOLBF, 0);
    // Captures the FILE pointer by value, as f goes out of scope before the first request is
    // served.
    o.requestLog = [f](const std::string& line) { fprintf(f, "%s\n", line.c_str()); };
  }

  // Signals are taken by sigwait below, not by the server threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Unblocked, either signal would end the process by its default action, and nothing after
  // sigwait would run.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto [sim, err] = quelt::corvelsim::Sim::Start(o);
  if (err) {
    fprintf(stderr, "corvel-sim: %s\n", err.c_str());
    return 1;
  }
  // The password is read back from the simulator, since without an option or environment variable
  // it is not known here.
  for (const auto& u : addUsers) sim->AddUser(u, sim->Password());
  // Certificate files are written before anything is printed, so a script that waits for the
  // report finds them in place.
  if (!caOut.empty() && !writeFile(caOut, sim->CACertPEM())) {
    fprintf(stderr, "corvel-sim: cannot write %s\n", caOut.c_str());
    return 1;
  }
  if (!certOut.empty() && !writeFile(certOut, sim->LeafCertPEM())) {
    fprintf(stderr, "corvel-sim: cannot write %s\n", certOut.c_str());
    return 1;
  }
  // With --no-pbx the file is skipped without an error, there being no PBX certificate to write.
  if (!pbxCertOut.empty() && o.pbx && !writeFile(pbxCertOut, sim->PBXCertPEM())) {
    fprintf(stderr, "corvel-sim: cannot write %s\n", pbxCertOut.c_str());
    return 1;
  }
  printf("corvel-sim: serving %s\n", sim->BaseURL().c_str());
  printf("address: %s\n", sim->Addr().c_str());
  printf("user: %s\n", sim->User().c_str());
  for (const auto& u : addUsers) printf("extra user: %s\n", u.c_str());
  printf("password: %s\n", sim->Password().c_str());
  printf("fingerprint: %s\n", sim->LeafFingerprint().c_str());
  printf("single sign-on: %s\n", o.sso ? "on" : "off");
  if (o.pbx) {
    printf("pbx: %s\n", sim->PBXAddr().c_str());
    printf("pbx fingerprint: %s\n", sim->PBXFingerprint().c_str());
  }
  printf("files: %s\n", sim->FilesRoot().c_str());
  // Standard output is fully buffered when it is a pipe, and the process is about to block.
  // Without the flush a parent process would wait for the report until shutdown.
  fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  fprintf(stderr, "corvel-sim: stopping\n");
  return 0;
}
