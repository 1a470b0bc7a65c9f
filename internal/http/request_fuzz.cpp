// The HTTP request reader: the input is what a peer sends on one connection
// (request heads, bodies, more requests), served by the real server to a
// handler that checks what it was given and reads the body.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "internal/http/http.h"
#include "internal/testutil/fuzz_input.h"

using namespace quelt;

namespace {

void handle(http::ResponseWriter& w, http::Request& r) {
  QUELT_FUZZ_CHECK(!r.method.empty() && !r.target.empty());
  if (!(r.method == "OPTIONS" && r.rawPath == "*")) {
    QUELT_FUZZ_CHECK(!r.rawPath.empty() && r.rawPath[0] == '/');
    auto [decoded, err] = PercentDecode(r.rawPath, UrlPart::Path);
    QUELT_FUZZ_CHECK(!err && decoded == r.path);
  }
  QUELT_FUZZ_CHECK(r.rawPath.find('?') == std::string::npos);
  QUELT_FUZZ_CHECK(r.contentLength >= -1);

  // What the router matches on is a clean absolute path.
  std::string clean = http::CleanPath(r.path);
  QUELT_FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  QUELT_FUZZ_CHECK(clean.find("//") == std::string::npos);
  QUELT_FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  QUELT_FUZZ_CHECK(!clean.ends_with("/..") && !clean.ends_with("/."));

  // A redirect to the clean path stays on this server: nothing in it a
  // browser would read as another host or the end of the path.
  std::string loc = http::EscapePath(clean);
  QUELT_FUZZ_CHECK(loc[0] == '/' && (loc.size() == 1 || loc[1] != '/'));
  for (unsigned char c : loc) QUELT_FUZZ_CHECK(c > 32 && c < 127 && c != '\\' && c != '?' && c != '#');

  // A file name a relayed answer names is a plain name, and the header made
  // of it cannot be split or cut short.
  std::string name = http::SafeFilename(http::DispositionFilename(r.header.Get("Content-Disposition")));
  QUELT_FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos && name != "." && name != "..");
  for (unsigned char c : name) QUELT_FUZZ_CHECK(c >= 32 && c != 127);
  std::string disposition = http::AttachmentDisposition(name);
  for (unsigned char c : disposition) QUELT_FUZZ_CHECK(c >= 32 && c < 127);
  if (size_t q = disposition.find("filename=\""); q != std::string::npos) {
    size_t close = disposition.find("\"; filename*=", q + 10);
    QUELT_FUZZ_CHECK(close != std::string::npos);
    QUELT_FUZZ_CHECK(disposition.substr(q + 10, close - q - 10).find_first_of("\"\\") == std::string::npos);
  }

  (void)r.Query("token");
  (void)r.HasQuery("x");
  // Some bodies are read whole under a limit, the others left to the server.
  if (r.path.size() % 2 == 0) {
    auto [body, berr] = r.ReadAll(1024);
    if (berr) QUELT_FUZZ_CHECK(Is(berr, http::ErrBodyTooLarge) || Is(berr, http::ErrBodyRead));
    else QUELT_FUZZ_CHECK(body.size() <= 1024);
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Write("ok\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Replies wait in the socket until the server is done: keep the input
  // small enough that they always fit.
  if (size > 16384) return 0;
  static http::Server* server = new http::Server(handle);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  server->ServeConn(fds[0]);
  char sink[65536];
  while (read(fds[1], sink, sizeof sink) > 0) {
  }
  close(fds[1]);
  return 0;
}
