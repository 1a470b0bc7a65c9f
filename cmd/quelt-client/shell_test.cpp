#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "cmd/quelt-client/cli.h"
#include "cmd/quelt-client/clientlog.h"
#include "internal/testutil/testutil.h"

using namespace quelt;
using namespace std::chrono_literals;
using testutil::TempDir;

TEST(CommandLine, UsageListing) {
  // The whole text is compared, so a new flag or verb, or a change of spacing, has to be repeated
  // here.
  EXPECT_EQ(cli::Usage(),
            "Usage of quelt-client:\n"
            "  -autostart\n"
            "    \tstart hidden in the notification area\n"
            "  -drive-debug\n"
            "    \trun the shared folders in the foreground with a verbose log\n"
            "  -serve\n"
            "    \tserve the UI and print its URL without opening a window\n"
            "Verbs: version, quit, launch, service, apply-update, install-service, uninstall-service\n");
}

// Matching is by the whole word and case-sensitive: "Version", "v" and "quit " with its trailing
// space are near misses that must give None, while the version verb has three spellings.
TEST(CommandLine, VerbsNeedTheExactFirstArgument) {
  struct Case {
    const char* arg;
    cli::Verb verb;
  } cases[] = {
      {"-v", cli::Verb::Version},          {"version", cli::Verb::Version},
      {"--version", cli::Verb::Version},   {"Version", cli::Verb::None},
      {"quit", cli::Verb::Quit},           {"launch", cli::Verb::Launch},
      {"service", cli::Verb::Service},     {"apply-update", cli::Verb::ApplyUpdate},
      {"install-service", cli::Verb::InstallService}, {"uninstall-service", cli::Verb::UninstallService},
      {"v", cli::Verb::None},              {"uninstall-services", cli::Verb::None},
      {"", cli::Verb::None},               {"quit ", cli::Verb::None},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::VerbOf(c.arg), c.verb) << c.arg;
  auto cmd = cli::Parse({"apply-update", "a", "b"});
  EXPECT_EQ(cmd.verb, cli::Verb::ApplyUpdate);
  // rest holds what follows the verb, without the verb itself.
  EXPECT_EQ(cmd.rest, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cli::Parse({"--serve", "quit"}).verb, cli::Verb::None) << "only the first argument names a verb";
}

// Parsing stops at the first word that is not a flag: in "-serve stop -autostart" serve is set and
// autostart stays false. A lone "--" stops it too, so the "-serve" after it is not read as a flag.
TEST(CommandLine, Flags) {
  struct Case {
    std::vector<std::string> args;
    // -1 means the client goes on to start; 0 is the help exit and 2 a usage error.
    int exit;
    bool serve, driveDebug, autostart;
    const char* message;
  } cases[] = {
      {{}, -1, false, false, false, ""},
      {{"-serve"}, -1, true, false, false, ""},
      {{"--serve", "--autostart"}, -1, true, false, true, ""},
      {{"-drive-debug=true", "--serve=false"}, -1, false, true, false, ""},
      {{"Version"}, -1, false, false, false, ""},
      {{"-serve", "stop", "-autostart"}, -1, true, false, false, ""},
      {{"--", "-serve"}, -1, false, false, false, ""},
      {{"-nope"}, 2, false, false, false, "flag provided but not defined: -nope"},
      {{"-serve=maybe"}, 2, false, false, false, "invalid boolean value \"maybe\" for -serve"},
      {{"---serve"}, 2, false, false, false, "bad flag syntax: ---serve"},
      {{"-h"}, 0, false, false, false, "Usage of quelt-client:"},
  };
  for (const auto& c : cases) {
    auto cmd = cli::Parse(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cmd.exitStatus, c.exit) << name;
    EXPECT_EQ(cmd.flags.serve, c.serve) << name;
    EXPECT_EQ(cmd.flags.driveDebug, c.driveDebug) << name;
    EXPECT_EQ(cmd.flags.autostart, c.autostart) << name;
    // The message is a substring to look for. An empty one is found in any text, so those rows
    // check nothing here.
    EXPECT_NE(cmd.message.find(c.message), std::string::npos) << name << ": " << cmd.message;
    if (c.exit == 2) {
      EXPECT_NE(cmd.message.find("Usage of quelt-client:"), std::string::npos) << name;
    }
  }
}

// Follows the size of the file against a limit of 100 bytes. A stamp takes 23 characters and a
// space, and the newline one more, so a line costs its text plus 25.
TEST(ClientLog, LinesAreStampedAndRotateToOneGeneration) {
  TempDir dir;
  std::string path = dir / "a/b/quelt-client.log";
  // The folders a and b do not exist yet, so Open has to create them.
  auto [log, err] = shell::RotatingLog::Open(path, 100);
  ASSERT_FALSE(err) << err.message();
  log->Write("first line");  // 24 + 10 + 1 = 35 bytes
  log->Write("second line");
  std::string text = testutil::ReadFile(path);
  // regex_match must cover the whole text, and a dot does not match a newline, so exactly two
  // lines pass.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} first line\n.* second line\n)")))
      << text;
  // The file holds 35 + 36 = 71 bytes; this line needs 28 + 25 = 53 more, which makes 124 and
  // forces the rotation.
  log->Write("third line crosses the limit");
  EXPECT_EQ(testutil::ReadFile(path + ".1"), text) << "the full file moved aside";
  EXPECT_NE(testutil::ReadFile(path).find("third line"), std::string::npos);
  // The fresh file holds 53 bytes and this line adds 93, which makes 146, so the file rotates
  // again.
  log->Write("fourth line, long enough to cross the limit a second time...........");
  EXPECT_NE(testutil::ReadFile(path + ".1").find("third line"), std::string::npos) << "older .1 replaced";
  EXPECT_EQ(testutil::ReadFile(path + ".1").find("first line"), std::string::npos);

  // An existing file's size counts from the start.
  log.reset();
  auto reopened = shell::RotatingLog::Open(path, 100);
  ASSERT_FALSE(reopened.err);
  // The 93 bytes left by the fourth line plus 77 for this one make 170. Had the reopened log
  // counted from zero, the line would have been appended beside the fourth.
  reopened.value->Write("fifth line, which again does not fit in what is left");
  EXPECT_EQ(testutil::ReadFile(path).find("fourth"), std::string::npos);
}

// A regular file stands where a folder is needed, so creating the path fails even for root, whom
// permission bits would not stop.
TEST(ClientLog, UnwritableFolderFails) {
  TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  auto [log, err] = shell::RotatingLog::Open(dir / "file/sub/quelt-client.log");
  EXPECT_TRUE(err);
}

// The program itself, in a private session.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"run", "state", "config", "home", "bin"}) std::filesystem::create_directories(dir / d);
    // The XDG convention wants the runtime folder accessible to its owner alone.
    chmod((dir / "run").c_str(), 0700);
    // A browser opener that records what it was asked to open.
    testutil::WriteFile(dir / "bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + dir / "opened" + "\"\n");
    chmod((dir / "bin/xdg-open").c_str(), 0755);
    env = {"XDG_RUNTIME_DIR=" + dir / "run", "XDG_STATE_HOME=" + dir / "state", "XDG_CONFIG_HOME=" + dir / "config",
           "HOME=" + dir / "home", "PATH=" + dir / "bin" + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
           "DISPLAY", "WAYLAND_DISPLAY"};
  }
  // Runs the client to its end; the timeout bounds a child that would hang.
  testutil::ProcessResult run(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) {
    args.insert(args.begin(), QUELT_CLIENT_BIN);
    return testutil::Run(args, env, timeout);
  }
  // The same command line for a testutil::Process, used where the client must keep running while
  // the test acts on it.
  std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), QUELT_CLIENT_BIN);
    return args;
  }
  // Accepts only a loopback address with a token of 64 hexadecimal digits. Without a match the
  // result is empty, which the callers assert against.
  static std::string urlOf(const std::string& line) {
    std::smatch m;
    std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})"));
    return m.str();
  }
  TempDir dir;
  std::vector<std::string> env;
};

TEST_F(Program, VersionAndCommandLineErrors) {
  for (const char* v : {"-v", "version", "--version"}) {
    auto r = run({v});
    EXPECT_EQ(r.exitCode, 0) << v;
    EXPECT_EQ(r.out, "quelt-client 1.2.46\n") << v;
  }
  auto bad = run({"--no-such-flag"});
  EXPECT_EQ(bad.exitCode, 2);
  // The flag was given with two dashes, but the message names it with one.
  EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-flag"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("Usage of quelt-client:"), std::string::npos);
}

TEST_F(Program, QuitWithNothingRunningSucceedsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  auto r = run({"quit"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // QuitVerb looks for a running client before its first sleep, so with none it returns far below
  // its 15-second deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// With --serve the start skips the single-instance check, so two clients can run side by side,
// each with its own address.
TEST_F(Program, ServeModePrintsItsAddressAndAllowsTwo) {
  testutil::Process a(argv({"--serve"}), env);
  auto line = a.WaitForLine("(--serve, no window)", 20s);
  ASSERT_TRUE(line) << a.Output();
  std::string url = urlOf(*line);
  ASSERT_FALSE(url.empty()) << *line;
  EXPECT_EQ(*line, "Quelt Corvel - serving at " + url + " (--serve, no window)");
  auto page = testutil::Fetch("GET", url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");

  testutil::Process b(argv({"-serve"}), env);
  auto second = b.WaitForLine("(--serve, no window)", 20s);
  ASSERT_TRUE(second) << b.Output();
  EXPECT_NE(urlOf(*second), url) << "another port and another token";
  EXPECT_TRUE(a.Running());
  EXPECT_FALSE(std::filesystem::exists(dir / "state/Quelt/Client/quelt-client.log")) << "no log file with --serve";
}

// Walks one session through its life: the first start, a second start that hands over to it, and
// the quit. The steps build on each other, so their order matters.
TEST_F(Program, OneDesktopClientPerSessionAndQuit) {
  testutil::Process first(argv({}), env);
  auto line = first.WaitForLine("opening in the default browser", 20s);
  ASSERT_TRUE(line) << first.Output();
  // The page was handed to the browser.
  std::string opened;
  // The opener is a separate process that writes in its own time, so the file is polled for up to
  // 100 x 50 ms = 5 s.
  for (int i = 0; i < 100 && opened.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    opened = testutil::ReadFile(dir / "opened");
  }
  // The browser gets a private page that forwards to the address: the token
  // is on no command line, where every local user could read it.
  std::string page = dir / "run/quelt-client/open.html";
  EXPECT_EQ(opened, page + "\n");
  struct stat st{};
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string url = urlOf(testutil::ReadFile(page));
  ASSERT_FALSE(url.empty()) << testutil::ReadFile(page);
  EXPECT_EQ(testutil::Fetch("GET", url).status, 200);
  // 6 is the length of "token=".
  std::string token = url.substr(url.find("token=") + 6);
  // Searches the command lines under /proc and returns the path of the first process that shows
  // the token, so a failure names it; an empty result means none does.
  auto tokenOnACommandLine = [&] {
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline = testutil::ReadFile(proc.path() / "cmdline");
      if (cmdline.find(token) != std::string::npos) return proc.path().string();
    }
    return std::string();
  };
  EXPECT_EQ(tokenOnACommandLine(), "");

  // A second start raises the first (here: opens the page again) and leaves.
  auto second = run({});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  // The opener appends a line per call, so two newlines mean the second start's "raise" message
  // has reached the first client.
  for (int i = 0; i < 100 && std::count(opened.begin(), opened.end(), '\n') < 2; i++) {
    std::this_thread::sleep_for(50ms);
    opened = testutil::ReadFile(dir / "opened");
  }
  EXPECT_EQ(opened, page + "\n" + page + "\n");
  // Checked again because the page has now been opened a second time, by another opener process.
  EXPECT_EQ(tokenOnACommandLine(), "");
  EXPECT_TRUE(first.Running());

  std::string log = testutil::ReadFile(dir / "state/Quelt/Client/quelt-client.log");
  EXPECT_NE(log.find(" quelt-client 1.2.46 started\n"), std::string::npos) << log;

  // The verb returns 0 only once it finds no client running, so the first one should already be
  // ending when it is waited for.
  auto quit = run({"quit"});
  EXPECT_EQ(quit.exitCode, 0) << quit.err;
  EXPECT_EQ(first.Wait(5s), 0);
  EXPECT_NE(access(page.c_str(), F_OK), 0) << "the page goes with the client";
}

TEST_F(Program, QuitFailsWhileAClientIgnoresIt) {
  // A --serve client has no window to take the message.
  testutil::Process served(argv({"--serve"}), env);
  ASSERT_TRUE(served.WaitForLine("(--serve, no window)", 20s));
  // The timeout has to exceed the 15 seconds for which QuitVerb polls before it gives up; the
  // default of 20 s would leave little room.
  auto quit = run({"quit"}, 30s);
  EXPECT_EQ(quit.exitCode, 1);
  EXPECT_EQ(quit.err, "a client is still running\n");
}

// The presence check counts --serve clients as well, so the diagnostic run stops before it touches
// the shared folders. The text includes the "error: " that fatal puts in front.
TEST_F(Program, DiagnosticRunRefusesWhileAClientRuns) {
  testutil::Process served(argv({"--serve"}), env);
  ASSERT_TRUE(served.WaitForLine("(--serve, no window)", 20s));
  auto r = run({"--drive-debug"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "error: a client is already running in this session and it owns the drive; close it, or run `quelt-client "
            "quit`, and try again\n");
}
