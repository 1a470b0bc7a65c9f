#include "cmd/quelt-client/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testutil/testutil.h"

namespace quelt::shell {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// A loginctl that answers from files: "seat" for show-seat, "session" for
// show-session, and fails like a machine without logind when "down" exists.
const char kFakeLoginctl[] = R"SH(#!/bin/sh
d=$(dirname "$0")
if [ -e "$d/down" ]; then echo "Failed to connect to bus: No such file or directory" >&2; exit 1; fi
case "$1" in
  show-seat) cat "$d/seat" ;;
  show-session) [ "$2" = c7 ] || { echo "Failed to get session: No session '$2' known" >&2; exit 1; }; cat "$d/session" ;;
esac
)SH";

TEST(ActiveGraphicalSession, WhatLogindSays) {
  TempDir dir;
  const std::string loginctl = dir / "loginctl";
  WriteFile(loginctl, kFakeLoginctl);
  chmod(loginctl.c_str(), 0755);
  struct Case {
    const char* name;
    std::string seat, session;
    std::optional<uid_t> uid;  // nullopt: no graphical user session
  };
  const std::string user = "User=65533\nClass=user\nActive=yes\n";
  const Case cases[] = {
      {"x11 user session", "ActiveSession=c7\n", user + "Type=x11\n", 65533},
      {"wayland user session", "ActiveSession=c7\n", user + "Type=wayland\n", 65533},
      {"login screen", "ActiveSession=c7\n", "User=110\nClass=greeter\nActive=yes\nType=x11\n", std::nullopt},
      {"text console", "ActiveSession=c7\n", user + "Type=tty\n", std::nullopt},
      {"nobody signed in", "ActiveSession=\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "seat", c.seat);
    WriteFile(dir / "session", c.session);
    auto [got, err] = ActiveGraphicalSession(loginctl);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(got.has_value(), c.uid.has_value());
    if (got) {
      EXPECT_EQ(got->id, "c7");
      EXPECT_EQ(got->uid, *c.uid);
    }
  }
  WriteFile(dir / "down", "");
  EXPECT_EQ(ActiveGraphicalSession(loginctl).err.message(),
            "loginctl: Failed to connect to bus: No such file or directory");
}

// A process of another user, with a display in its environment.
pid_t startAs(uid_t uid) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* const env[] = {const_cast<char*>("DISPLAY=:93"), nullptr};
    execve("/bin/sleep", argv, env);
    _exit(1);
  }
  return pid;
}

// On a shared machine the desktop of whoever is at the seat is chosen, not
// the earliest process with a display.
TEST(FindShellProcess, TheActiveSessionsUserNotTheFirstWithADisplay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  pid_t first = startAs(65534);
  pid_t second = startAs(65533);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // Their environment is readable once they run sleep.
  for (int i = 0; i < 100 && ProcessEnvironment(second).value != std::vector<std::string>{"DISPLAY=:93"}; i++) usleep(20000);
  for (int i = 0; i < 100 && ProcessEnvironment(first).value != std::vector<std::string>{"DISPLAY=:93"}; i++) usleep(20000);
  EXPECT_EQ(FindShellProcess(GraphicalSession{"c7", 65533}), second);
  EXPECT_EQ(FindShellProcess(GraphicalSession{"c7", 65534}), first);
  EXPECT_EQ(FindShellProcess(GraphicalSession{"c7", 65532}), 0);
  for (pid_t p : {first, second}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

}  // namespace
}  // namespace quelt::shell
