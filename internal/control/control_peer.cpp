// A peer of the control channel for tests that need another process,
// usually running as another user:
//   control_peer call METHOD PATH [BODY]   one request with the Client; prints
//                                          "STATUS BODY" or "ERR message"
//   control_peer listen PATH               a plain socket at PATH that reports
//                                          how many bytes a caller sent
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/control/control.h"

using namespace quelt;

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "call") {
    auto client = control::Client::New();
    auto [r, err] = client->Do(argv[2], argv[3], argc >= 5 ? argv[4] : "");
    if (err) {
      printf("ERR %s\n", err.c_str());
      return 0;
    }
    printf("%ld %s", r.status, r.body.c_str());
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "listen") {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, argv[2], sizeof a.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      perror("listen");
      return 1;
    }
    chmod(argv[2], 0777);
    printf("ready\n");
    fflush(stdout);
    int c = accept(fd, nullptr, nullptr);
    size_t total = 0;
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 1500) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    printf("received %zu bytes\n", total);
    return 0;
  }
  fprintf(stderr, "usage: control_peer call METHOD PATH [BODY] | listen PATH\n");
  return 2;
}
