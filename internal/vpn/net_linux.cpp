// Adapters, traffic counters and ICMP echo on Linux.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "internal/base/paths.h"
#include "internal/vpn/manager.h"

namespace quelt::vpn {

// Returns an empty list when the system call fails. The description stays empty here, so callers
// can match only on the name.
std::vector<Adapter> ListAdapters() {
  std::vector<Adapter> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    std::string name = i->ifa_name;
    bool seen = false;
    for (const auto& a : out) seen = seen || a.name == name;
    if (seen) continue;  // the first IPv4 address of each adapter
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    Adapter a;
    // This is 0 if the adapter has vanished since the listing; the manager's tick then reads no
    // counters for it.
    a.index = ::if_nametoindex(i->ifa_name);
    a.name = name;
    a.ipv4 = text;
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// A missing file and one that does not start with a number both give nullopt.
std::optional<uint64_t> readNumber(const std::string& path) {
  std::ifstream f(path);
  uint64_t v = 0;
  if (!(f >> v)) return std::nullopt;
  return v;
}

// Adds the data as big-endian 16-bit words, folds the carries back in and inverts the sum. The
// bytes 08 00 alone add up to 0x0800 and give 0xF7FF.
uint16_t checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

constexpr char kPayload[] = "quelt-client";
// Leaves out the terminating zero, so 12 bytes are sent and compared.
constexpr size_t kPayloadLen = sizeof kPayload - 1;
constexpr int kTimeoutMs = 2000;

std::atomic<uint16_t> nextSeq{1};

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> ReadCounters(const std::string& sysfsRoot, const Adapter& a) {
  // The name becomes one part of a path, so anything that would lead to another directory is
  // refused.
  if (a.name.empty() || a.name.find('/') != std::string::npos || a.name == "." || a.name == "..") return std::nullopt;
  const std::string dir = JoinPath({sysfsRoot, "class", "net", a.name, "statistics"});
  auto rx = readNumber(dir + "/rx_bytes");
  auto tx = readNumber(dir + "/tx_bytes");
  if (!rx || !tx) return std::nullopt;
  // Kept to 32 bits, as the wrap-safe deltas expect on every platform.
  return std::make_pair(static_cast<uint32_t>(*rx), static_cast<uint32_t>(*tx));
}

// Blocks for the name lookup and then for up to kTimeoutMs. Every failure gives 0, the same as no
// answer.
double Ping(const std::string& host) {
  if (host.empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
  sockaddr_in to = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);

  // An unprivileged ICMP socket first; the raw one needs privilege.
  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return 0;

  // A new number for each call lets a late reply to an earlier ping be told apart from this one's.
  const uint16_t seq = nextSeq.fetch_add(1);
  const uint16_t id = static_cast<uint16_t>(::getpid() ^ 0x5157);
  uint8_t packet[sizeof(icmphdr) + kPayloadLen];
  icmphdr hdr{};
  hdr.type = ICMP_ECHO;
  hdr.un.echo.id = htons(id);
  hdr.un.echo.sequence = htons(seq);
  memcpy(packet, &hdr, sizeof hdr);
  memcpy(packet + sizeof hdr, kPayload, kPayloadLen);
  // The checksum field must still be zero here, as hdr was zero-initialised; the result is then
  // written high byte first.
  uint16_t sum = checksum(packet, sizeof packet);
  packet[2] = static_cast<uint8_t>(sum >> 8);
  packet[3] = static_cast<uint8_t>(sum & 0xFF);

  auto start = std::chrono::steady_clock::now();
  double result = 0;
  if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(sizeof packet)) {
    // One deadline covers the whole wait, so unrelated packets cannot prolong it; the remaining
    // time is worked out anew on each round.
    auto deadline = start + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      const uint8_t* icmp = buf;
      size_t len = static_cast<size_t>(n);
      if (raw) {
        if (len < sizeof(iphdr)) continue;
        // A raw socket delivers the IP header too. Its length is in 4-byte words, so a value of 5
        // means skipping 20 bytes.
        size_t ihl = (buf[0] & 0x0F) * 4u;
        if (len < ihl) continue;
        icmp += ihl;
        len -= ihl;
      }
      // The length is tested first, so the header copy and payload comparison below stay within
      // the received bytes.
      if (len < sizeof(icmphdr) + kPayloadLen || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
      icmphdr reply;
      memcpy(&reply, icmp, sizeof reply);
      if (reply.type != ICMP_ECHOREPLY || ntohs(reply.un.echo.sequence) != seq) continue;
      // On a datagram ICMP socket the kernel puts in its own identifier, so only the raw socket
      // can expect ours back.
      if (raw && ntohs(reply.un.echo.id) != id) continue;
      if (memcmp(icmp + sizeof(icmphdr), kPayload, kPayloadLen) != 0) continue;
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // Whole milliseconds; an answer under one shows as 0.4.
      result = std::floor(ms);
      // Zero would read as no answer: 0.7 ms rounds down to 0 and becomes 0.4, while 12.9 ms
      // becomes 12.
      if (result < 1) result = 0.4;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace quelt::vpn
