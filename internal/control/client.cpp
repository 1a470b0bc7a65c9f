/*
 * Talks to the VPN service with HTTP requests over a Unix socket and turns the answers into values
 * or an Error. The command and query methods go through call, which reads status and JSON from the
 * reply that Do fetches with a curl handle of its own. While Do runs, curl hands the new socket to
 * noteSocket, connects, and then asks checkPeer whether the process at the other end has the
 * trusted user id; only after that is the request sent. A Dial on Do's stack links these steps,
 * carrying the socket in and the reason for a refusal out.
 */
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/json.h"
#include "internal/control/control.h"
#include "internal/control/socket.h"

namespace quelt::control {

namespace {

constexpr long kTimeoutMs = 10000;     // the whole request
constexpr long kDialTimeoutMs = 2000;  // reaching the socket

// Shared by Do and both curl callbacks, and has to outlive curl_easy_perform. The check callback
// is given only addresses and ports by curl, which is why the socket is remembered here.
struct Dial {
  curl_socket_t fd = CURL_SOCKET_BAD;  // the socket curl made for the connection
  long trustedUid = 0;
  Error err;  // why the connection was refused, when it was
};

// Runs once the socket is connected and before curl sends a byte: only the
// trusted account may receive the request (and the credentials in it).
int checkPeer(void* clientp, char*, char*, int, int) {
  auto* d = static_cast<Dial*>(clientp);
  curl_socket_t fd = d->fd;
  // Without a socket the owner cannot be read, so the request is refused rather than sent
  // unchecked.
  if (fd == CURL_SOCKET_BAD) {
    d->err = Error::New("the VPN service's pipe has no handle to check");
    return CURL_PREREQFUNC_ABORT;
  }
  auto [cred, perr] = detail::PeerOf(fd);
  if (perr) {
    d->err = Wrapf(perr, "reading the owner of the VPN service's pipe: %w");
    return CURL_PREREQFUNC_ABORT;
  }
  // Tested ahead of the comparison below so that a missing owner gets its own message instead of
  // being printed as a user id.
  if (cred.pid == 0 && cred.uid == detail::kNoOwner) {
    d->err = Error::New("the VPN service's pipe has no owner");
    return CURL_PREREQFUNC_ABORT;
  }
  // The match is exact. With a trusted id of 0, a service run by user 1000 is refused; with 1000
  // trusted, one run by root is refused too.
  if (static_cast<long>(cred.uid) != d->trustedUid) {
    d->err = Errorf("the VPN service's pipe belongs to %u, not to the system: it is not the service, and nothing is sent to it",
                    cred.uid);
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Curl calls this after creating the socket and before connecting it, so the descriptor is in
// place by the time checkPeer needs it.
int noteSocket(void* clientp, curl_socket_t fd, curlsocktype) {
  static_cast<Dial*>(clientp)->fd = fd;
  return CURL_SOCKOPT_OK;
}

// May run several times for one answer, so it appends. Returning anything but the full byte count
// would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

std::once_flag curlInit;

}  // namespace

// Only root's service is trusted. A development build (QUELT_DEVELOPMENT_BUILD)
// also trusts the user id in $QUELT_CONTROL_OWNER_UID, so tests and local runs
// can start the service without root; a shipped build ignores it.
static long trustedOwner() {
#ifdef QUELT_DEVELOPMENT_BUILD
  if (const char* env = std::getenv("QUELT_CONTROL_OWNER_UID"); env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    // The whole text must be a number of zero or more. "1000x" and "-1" fall through to root.
    if (end && *end == '\0' && v >= 0) return v;
  }
#endif
  return 0;
}

std::shared_ptr<Client> Client::New() { return std::make_shared<Client>(SocketPath(), trustedOwner()); }

Client::Client(std::string path, long trustedUid) : path_(std::move(path)), trustedUid_(trustedUid) {}

// Covers transport only: a 404 or 500 is still a Reply, and an Error means the exchange itself did
// not complete.
Result<Client::Reply> Client::Do(const std::string& method, const std::string& path, const std::string& body) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return Error::New("VPN service unreachable: cannot create an HTTP request");
  Dial dial{CURL_SOCKET_BAD, trustedUid_, {}};
  // The host "pipe" is not looked up, because the socket path decides where curl connects. It only
  // completes the URL and the Host header.
  std::string url = "http://pipe" + path;
  std::string got;
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, path_.c_str());
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, noteSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &dial);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, checkPeer);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &dial);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kDialTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // Keeps curl from using signals for its timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (std::getenv("QUELT_CONTROL_DEBUG")) curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  if (method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // A header name without a value removes that header. Curl may otherwise add "Expect:
    // 100-continue" to larger bodies and wait for a go-ahead before sending them.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so body must stay alive until the request is done.
    // The explicit size also lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  long status = 0, osErr = 0;
  // Both values belong to the handle and have to be read before it is cleaned up.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    // The most specific cause wins. A refusal by checkPeer reaches rc only as an aborted callback,
    // so its own message comes first, then the system's connect error, then curl's general text.
    Error cause = dial.err;
    if (!cause && rc == CURLE_COULDNT_CONNECT && osErr != 0) {
      cause = Errorf("dial unix %s: connect: %s", path_.c_str(), strerror(static_cast<int>(osErr)));
    }
    if (!cause) cause = Error::New(curl_easy_strerror(rc));
    return Wrapf(cause, "VPN service unreachable: %w");
  }
  return Reply{status, std::move(got)};
}

Error Client::call(const std::string& method, const std::string& path, const std::string& body, Json* out) {
  auto [r, err] = Do(method, path, body);
  if (err) return err;
  // Parsed before the status is known to be good, because failures may carry JSON too. A parse
  // error matters only if the caller wants the value; an error status without a usable "error"
  // string falls back to text such as "404 Not Found".
  auto [j, perr] = JsonParse(r.body);
  if (r.status >= 400) {
    if (!perr && j.is_object() && j.contains("error") && j["error"].is_string()) return Error::New(j["error"].get<std::string>());
    return Errorf("%ld %s", r.status, http::StatusText(static_cast<int>(r.status)));
  }
  // With no out, a status below 400 is success whatever the body holds.
  if (out) {
    if (perr) return Wrapf(perr, "reading the VPN service's answer: %w");
    *out = std::move(j);
  }
  return {};
}

Error Client::Connect(const vpn::Options& opts) { return call("POST", "/connect", JsonDump(vpn::ToJson(opts)), nullptr); }

Error Client::Disconnect() { return call("POST", "/disconnect", "", nullptr); }

Result<vpn::Snapshot> Client::Snapshot() {
  Json j;
  if (auto err = call("GET", "/status", "", &j)) return err;
  vpn::Snapshot s;
  if (auto err = vpn::FromJson(j, s)) return Wrapf(err, "reading the VPN service's answer: %w");
  return s;
}

server::Backend::Health Client::GetHealth() {
  Json j;
  // A failed call, an error status or an answer that is not an object all give the default Health;
  // the cause is not passed on.
  if (call("GET", "/health", "", &j) || !j.is_object()) return {};
  Health h;
  h.serviceReachable = true;
  // The key and its type are tested before the value is read, so a missing or non-boolean
  // "openconnect" counts as not present.
  h.openconnectPresent = j.contains("openconnect") && j["openconnect"].is_boolean() && j["openconnect"].get<bool>();
  return h;
}

Result<update::State> Client::UpdateState() {
  Json j;
  if (auto err = call("GET", "/update", "", &j)) return err;
  update::State s;
  if (auto err = update::FromJson(j, s)) return Wrapf(err, "reading the VPN service's answer: %w");
  return s;
}

Error Client::CheckUpdate() { return call("POST", "/update/check", "", nullptr); }
Error Client::ApplyUpdate() { return call("POST", "/update/apply", "", nullptr); }
Error Client::PreflightUpdate() { return call("POST", "/update/preflight", "", nullptr); }

}  // namespace quelt::control
