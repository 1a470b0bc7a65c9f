/*
 * Asks the operating system for host and account names, sets how SIGPIPE is handled, and parses
 * numeric IP addresses.
 */
#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/system.h"

namespace quelt {

Result<std::string> ComputerName() {
  // The zeroed spare byte keeps the name terminated even when gethostname cuts it to fit.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Errorf("gethostname: %s", std::strerror(errno));
  return std::string(buf);
}

Result<std::string> AccountName() {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw{}, *res = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
    // ERANGE means the entry did not fit: the buffer doubles from 1024 bytes up to 1 MiB, where
    // the error is returned instead.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Errorf("the password database: %s", std::strerror(rc));
    // A missing entry is not an error code: rc is 0 and res stays null.
    if (!res || !res->pw_name) return Error::New("this account has no name in the password database");
    // pw_name points into buf, so it is copied before buf goes away.
    return std::string(res->pw_name);
  }
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

bool IPAddress::IsV4Mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; i++) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  std::string s(text);
  IPAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

}  // namespace quelt
