// A helper the layer's tests and benchmark run as a separate process:
//   drive_probe mmap FILE            prints the FNV-1a hash of FILE read through mmap
//   drive_probe hash FILE            the same hash, read with read(2)
//   drive_probe xattr FILE NAME      prints the extended attribute NAME
//   drive_probe serve REMOTE ROOT STORE [DELAY_MS]
//                                    mounts ROOT with a provider serving REMOTE,
//                                    prints "ready", and serves until SIGTERM
//   drive_probe timestat DIR ROUNDS  median time of stat(2) per file of DIR, in µs
//   drive_probe timeopen DIR ROUNDS  median time of open(2)+close(2) per file, in µs
//   drive_probe selftest REMOTE ROOT STORE FILE
//                                    mounts, reads ROOT/FILE in a child process,
//                                    compares it with REMOTE/FILE and unmounts
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/drive/cfapi/cfapi.h"
#include "internal/drive/cfapi/testprovider.h"

using namespace quelt::drive::cfapi;

namespace {

uint64_t fnv(const unsigned char* p, size_t n, uint64_t h = 1469598103934665603ULL) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

int hashMmap(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return std::perror(path), 1;
  struct stat st {};
  ::fstat(fd, &st);
  uint64_t h = fnv(nullptr, 0);
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return std::perror("mmap"), 1;
    h = fnv(static_cast<unsigned char*>(p), static_cast<size_t>(st.st_size));
    ::munmap(p, static_cast<size_t>(st.st_size));
  }
  ::close(fd);
  std::printf("%016llx\n", static_cast<unsigned long long>(h));
  return 0;
}

int hashRead(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return std::perror(path), 1;
  std::string buf(1 << 20, '\0');
  uint64_t h = fnv(nullptr, 0);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::perror("read"), 1;
    if (n == 0) break;
    h = fnv(reinterpret_cast<unsigned char*>(buf.data()), static_cast<size_t>(n), h);
  }
  ::close(fd);
  std::printf("%016llx\n", static_cast<unsigned long long>(h));
  return 0;
}

int xattr(const char* path, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(path, name, buf, sizeof buf);
  if (n < 0) return std::perror("getxattr"), 1;
  std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  std::printf("\n");
  return 0;
}

// Median over rounds of the time per file of one pass over DIR's files.
int timeLoop(const char* dir, int rounds, bool open) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(std::string(dir) + "/" + e->d_name);
    }
    ::closedir(d);
  }
  if (files.empty()) return std::fprintf(stderr, "drive_probe: %s has no files\n", dir), 1;
  std::vector<double> perFile;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& f : files) {
      if (open) {
        int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0) return std::perror(f.c_str()), 1;
        ::close(fd);
      } else {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) return std::perror(f.c_str()), 1;
      }
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    perFile.push_back(took.count() / static_cast<double>(files.size()));
  }
  std::sort(perFile.begin(), perFile.end());
  std::printf("%.2f\n", perFile[perFile.size() / 2]);
  return 0;
}

volatile sig_atomic_t gStop = 0;

int serve(const char* remote, const char* root, const char* store, int delayMs) {
  LayerOptions opt;
  opt.store = store;
  Configure(opt);
  testing::FolderProvider::Options po;
  po.fetchDelay = std::chrono::milliseconds(delayMs);
  testing::FolderProvider provider(remote, root, po);
  if (auto err = provider.Start()) {
    std::fprintf(stderr, "drive_probe: %s\n", err.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!gStop) ::pause();
  provider.Stop();
  if (auto err = Unmount(root)) std::fprintf(stderr, "drive_probe: %s\n", err.c_str());
  return 0;
}

int selftest(const char* remote, const char* root, const char* store, const char* file) {
  LayerOptions opt;
  opt.store = store;
  Configure(opt);
  testing::FolderProvider provider(remote, root, {});
  if (auto err = provider.Start()) {
    std::fprintf(stderr, "drive_probe: %s\n", err.c_str());
    return 1;
  }
  std::string mounted = std::string(root) + "/" + file;
  std::string original = std::string(remote) + "/" + file;
  int status = 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The reading is done by a child, never by this process's own threads.
    int out = ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::execlp("cmp", "cmp", mounted.c_str(), original.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int ws = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, &ws, WNOHANG) == pid) {
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1;
      break;
    }
    if (i == 299) ::kill(pid, SIGKILL), ::waitpid(pid, &ws, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  provider.Stop();
  if (auto err = Unmount(root)) {
    std::fprintf(stderr, "drive_probe: %s\n", err.c_str());
    status = 1;
  }
  if (status == 0) std::printf("same\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mmap" && argc == 3) return hashMmap(argv[2]);
  if (mode == "hash" && argc == 3) return hashRead(argv[2]);
  if (mode == "xattr" && argc == 4) return xattr(argv[2], argv[3]);
  if (mode == "serve" && (argc == 5 || argc == 6)) return serve(argv[2], argv[3], argv[4], argc == 6 ? std::atoi(argv[5]) : 0);
  if ((mode == "timestat" || mode == "timeopen") && argc == 4)
    return timeLoop(argv[2], std::atoi(argv[3]), mode == "timeopen");
  if (mode == "selftest" && argc == 6) return selftest(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr, "usage: drive_probe mmap|hash FILE | xattr FILE NAME | serve REMOTE ROOT STORE [DELAY_MS] | "
                       "timestat|timeopen DIR ROUNDS | selftest REMOTE ROOT STORE FILE\n");
  return 2;
}
