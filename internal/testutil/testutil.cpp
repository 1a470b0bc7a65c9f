/*
 * Gives tests scoped folders and environment variables, file access, HTTP and raw TCP clients, and
 * child processes. Run and Process both start children through spawn, which puts each child in its
 * own process group so that one kill reaches its descendants too. Run gathers output in a single
 * call until both streams close or the deadline passes. Process keeps the pid, the pipe and a
 * growing buffer between calls, and its methods read the pipe through pump. Fetch and Run report
 * failures in the returned struct, not by exceptions.
 */
#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quelt::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/quelt-test-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate getenv's pointer. old_ stays empty only
  // if the variable was unset, so the destructor can tell that from a variable set to an empty
  // string.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

namespace {
size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}
// libcurl passes one complete header line per call. "Content-Type: text/html" is stored as
// "text/html" under content-type; a line with no colon, such as "HTTP/1.1 200 OK", is skipped.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}
}  // namespace

HttpReply Fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                const std::string& body, long timeoutMs) {
  HttpReply out;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // An empty Expect header stops libcurl from announcing larger bodies with 100-continue and
  // waiting for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  if (method == "HEAD") {
    // NOBODY also tells libcurl to expect no body; HEAD as a mere custom request word would leave
    // it waiting for the announced Content-Length.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return out;
}

// host must be an IPv4 literal, as inet_pton resolves no names. The time limit covers the reading
// only and starts once data is written. A refused connection and a silent peer both give an empty
// string.
std::string RawExchange(const std::string& host, int port, const std::string& data, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

namespace {
// Drops inherited entries that extra names, so the child doesn't see both the old and the new
// value. With PATH=/bin inherited, "PATH=/x" replaces it, "PATH=" makes it empty and "PATH" drops
// it.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extra) {
      if (x.substr(0, x.find('=')) == name) overridden = true;
    }
    if (!overridden) env.push_back(entry);
  }
  for (const auto& x : extra) {
    if (x.find('=') != std::string::npos) env.push_back(x);  // "NAME" alone removes it
  }
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int inFd, int outFd, int errFd) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  auto merged = mergedEnv(env);
  for (auto& e : merged) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 don't carry O_CLOEXEC, so the child keeps 0, 1 and 2 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group numbered like its pid, which is what kill(-pid)
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}
}  // namespace

ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::milliseconds timeout,
                  const std::string& input) {
  ProcessResult res;
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return res;
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  // The parent must drop its copies of the child's ends: a write end left open here would keep the
  // reads below from seeing end of file.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    close(in[1]);
    res.err = "spawn failed";
    return res;
  }
  // Input gets its own thread because pipes have limited room: a child blocked on writing output
  // stops reading, and a single thread stuck in write could not drain that output.
  std::thread writer([&] {
    size_t off = 0;
    signal(SIGPIPE, SIG_IGN);
    while (off < input.size()) {
      ssize_t n = write(in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      res.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // The wait comes before the join: once the child is gone, a writer blocked on the full input
  // pipe gets an error and finishes.
  waitpid(pid, &status, 0);
  writer.join();
  if (WIFEXITED(status) && !res.timedOut) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int p[2];
  if (pipe2(p, O_CLOEXEC)) return;
  pid_ = spawn(argv, env, -1, p[1], p[1]);
  close(p[1]);
  outFd_ = p[0];
}

Process::~Process() {
  // An empty status_ means the child hasn't been reaped, so its pid can't have passed to another
  // process. The second kill reaches a child that has moved to another group.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) close(outFd_);
}

// Does at most one read, after waiting up to waitMs for data. End of file or a read error sets
// outFd_ to -1, which the callers take as the end of output.
void Process::pump(int waitMs) {
  if (outFd_ < 0) return;
  pollfd p{outFd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return;
  char buf[8192];
  ssize_t n = read(outFd_, buf, sizeof buf);
  if (n <= 0) {
    close(outFd_);
    outFd_ = -1;
    return;
  }
  buffer_.append(buf, static_cast<size_t>(n));
}

// Searches all of buffer_ and consumes nothing, so text printed before the call counts and a
// repeated call finds the same line again.
std::optional<std::string> Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t pos = buffer_.find(text);
    if (pos != std::string::npos) {
      // Widens the match to its line: for "port" in "a\nport=80\n", pos and start are 2 and end is
      // 9, giving "port=80". Without the closing newline the loop reads on, so a half-written line
      // isn't returned.
      size_t start = buffer_.rfind('\n', pos);
      start = start == std::string::npos ? 0 : start + 1;
      size_t end = buffer_.find('\n', pos);
      if (end != std::string::npos) return buffer_.substr(start, end - start);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || (outFd_ < 0)) return std::nullopt;
    pump(static_cast<int>(std::min<long>(left, 100)));
  }
}

// Takes what is waiting without blocking; a pump that adds nothing means the pipe is empty or
// closed.
std::string Process::Output() {
  while (outFd_ >= 0) {
    size_t before = buffer_.size();
    pump(0);
    if (buffer_.size() == before) break;
  }
  return buffer_;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool Process::Running() {
  if (status_) return false;
  int st;
  // waitpid yields a child's status only once, so it is kept in status_ for later calls.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return !status_;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // The child is left running, so Wait can be called again.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Reading between checks keeps a child with much output from blocking on a full pipe and so
    // never exiting.
    pump(20);
  }
  Output();
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

}  // namespace quelt::testutil
