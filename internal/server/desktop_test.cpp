/*
 * Exercises the desktop endpoints over real HTTP: notifications and their switches, raising the
 * window, opening links, start at sign-in and the clean-up run. A fixture builds a server, serves
 * it on a loopback port from a background thread and posts requests that carry the server's token.
 * Callbacks put into the window slots record what the server asked for, so a test can compare the
 * reply with its effect. Profile and autostart entry land in a temporary directory through
 * XDG_CONFIG_HOME. Callbacks and the fake clean-up have to be installed before start(), because
 * request handling reads them from then on. The link rules are tested by direct calls, without a
 * server.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <csignal>
#include <sys/resource.h>
#include <thread>

#include "internal/config/config.h"
#include "internal/server/api.h"
#include "internal/server/server.h"
#include "internal/testutil/testutil.h"

namespace quelt::server {

// Puts a fake clean-up module in the server's place.
struct DesktopTestAccess {
  // Assigns without a lock, so call it before start(), while no request can be reading the runner.
  static void SetCleanup(Server& s, debloat::Runner r) { s.api_->debloat = std::move(r); }
  static bool CleanupRunning(Server& s) { return s.api_->debloatRunning.load(); }
  // Taking also empties the slot: WindowShowTargets expects no target from a refused request that
  // follows an accepted one.
  static std::optional<NotifyTarget> TakeTarget(Server& s) { return s.api_->TakeOpenTarget(); }
};

namespace {

using testutil::Fetch;

// One call of the notifier, with the texts as the server passed them on, after its trimming and
// cutting.
struct Shown {
  std::string title, body;
  std::optional<NotifyTarget> target;
};

// The callbacks capture this fixture, and the members they write to are destroyed before the
// server is. TearDown therefore has to stop and join the serving thread before any member goes
// away.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is
    // why TearDown checks the pointer.
    auto [s, err] = Server::New(nullptr, "1.2.46");
    ASSERT_FALSE(err);
    server = std::move(s);
  }
  void start() {
    // Port 0 lets the system pick a free port, and post() learns it from Addr(). The listener is
    // open before the thread starts, so a test may send requests as soon as start() returns.
    auto [l, lerr] = http::Listener::Listen("127.0.0.1", 0);
    ASSERT_FALSE(lerr);
    listener = l;
    // Serve blocks until Shutdown is called, so it needs a thread of its own.
    thread = std::thread([this] { (void)server->Serve(listener); });
  }
  void TearDown() override {
    // Shutdown comes first, because the join would otherwise wait for a Serve that does not end.
    // The joinable() check covers tests that did not get as far as start().
    if (server) server->Shutdown();
    if (thread.joinable()) thread.join();
  }
  // Fills the window slots as a process with a main window does.
  void withWindow() {
    // The lock is needed because calls arrive on request threads and on the thread that ends a
    // clean-up run. The returned value decides between "shown":true and the reason "failed".
    server->SetNotifier([this](const std::string& t, const std::string& b, const std::optional<NotifyTarget>& target) {
      std::lock_guard lock(mu);
      shown.push_back({t, b, target});
      return notifyResult;
    });
    server->SetWindowRaiser([this] { raised++; });
    // Records the address before reporting the result, so a failed opening shows up in the list as
    // well.
    server->SetLinkOpener([this](const std::string& url) {
      opened.push_back(url);
      return openErr;
    });
  }
  // Returns once the reply is in, so tests look at the recorded calls only after the request has
  // been answered.
  testutil::HttpReply post(const std::string& path, const std::string& body) {
    return Fetch("POST", "http://" + listener->Addr() + path,
                 {"Authorization: Bearer " + server->Token(), "Content-Type: application/json"}, body);
  }
  // Replaces the whole profile. The stored flags say "off", the reverse of the endpoint's "chat"
  // and "calendar", so chatOff = true corresponds to "chat":false.
  void writeConfig(bool chatOff, bool calendarOff) {
    config::Config c;
    c.Corvel = "corvel.example.org";
    c.Username = "mario";
    c.NotifyChatOff = chatOff;
    c.NotifyCalendarOff = calendarOff;
    ASSERT_FALSE(config::Save(c));
  }

  // Declared before configHome, whose initialiser needs the path. Both exist before SetUp creates
  // the server, which thus sees the temporary directory from the start.
  testutil::TempDir dir;
  testutil::ScopedEnv configHome{"XDG_CONFIG_HOME", dir.path()};
  std::unique_ptr<Server> server;
  std::shared_ptr<http::Listener> listener;
  std::thread thread;

  std::mutex mu;
  std::vector<Shown> shown;
  bool notifyResult = true;
  std::atomic<int> raised{0};
  std::vector<std::string> opened;
  // Empty means that the opener succeeds.
  Error openErr;
};

// Stores the reply in r_ first, so the request in the argument is sent once although status and
// body are both checked. It adds the newline that ends the JSON replies, so callers leave it out.
// The do/while makes it a single statement.
#define EXPECT_REPLY(reply, wantStatus, wantBody)  \
  do {                                             \
    auto r_ = (reply);                             \
    EXPECT_EQ(r_.status, wantStatus) << r_.body;   \
    EXPECT_EQ(r_.body, std::string(wantBody) + "\n"); \
  } while (0)

TEST_F(Desktop, WithoutAWindowEveryEndpointSaysSo) {
  start();  // as with --serve: no window slots
  EXPECT_REPLY(post("/api/notify", R"({"title":"x"})"), 409, R"({"error":"this build cannot show notifications"})");
  EXPECT_REPLY(post("/api/window/show", ""), 409, R"({"error":"this build has no window to raise"})");
  EXPECT_REPLY(post("/api/open-url", R"({"url":"https://x.org/"})"), 409, R"({"error":"this build cannot open links"})");
  EXPECT_REPLY(post("/api/autostart", R"({"enabled":true})"), 409,
               R"({"error":"this build cannot start itself at sign-in"})");
  EXPECT_REPLY(post("/api/debloat", R"({"lang":"it"})"), 409, R"({"error":"Win11Debloat is not available in this build"})");
  // The refused autostart request must not have left anything on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart"));

  // Includes /api/notifications, which works without a window but follows the same method and
  // token rules.
  for (const char* path : {"/api/notify", "/api/notifications", "/api/window/show", "/api/open-url", "/api/autostart",
                           "/api/debloat"}) {
    // The token is right, so only the method can be refused. The answer is 405 and not 409, which
    // shows that the method is checked before the missing window slot.
    auto r = Fetch("GET", "http://" + listener->Addr() + path, {"Authorization: Bearer " + server->Token()});
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "{\"error\":\"POST required\"}\n") << path;
    // Now the method is right and the token wrong, so 401 must come before any look at the body or
    // the slots.
    auto unauth = Fetch("POST", "http://" + listener->Addr() + path, {"Authorization: Bearer x"}, "{}");
    EXPECT_EQ(unauth.status, 401) << path;
  }
}

TEST_F(Desktop, NotifyChecksItsInput) {
  withWindow();
  start();
  struct Case {
    std::string body;
    std::string error;
  };
  // The errors come in three groups: bodies that do not decode, a title that is blank after
  // trimming, and targets with an unknown view or an overlong field. The 9000-letter title fails
  // as a body and is not cut like a merely long title. Overlong target fields are refused too,
  // since a shortened id would name something else.
  const std::vector<Case> cases = {
      {"", "invalid request body"},
      {"[1]", "invalid request body"},
      {R"({"title":5})", "invalid request body"},
      {R"({"title":"x","target":"chat"})", "invalid request body"},
      {R"({"title":"x","target":{"view":1}})", "invalid request body"},
      {"{\"title\":\"" + std::string(9000, 'a') + "\"}", "invalid request body"},
      {R"({"title":"  \t "})", "a notification needs a title"},
      {R"({"title":"x","target":{"view":"notes","id":"n"}})",
       "a notification target names a view this client does not have"},
      {R"({"title":"x","target":{"view":""}})", "a notification target names a view this client does not have"},
      {R"({"title":"x","target":{"view":"chat","id":")" + std::string(513, 'i') + "\"}}",
       "the notification target is too long"},
      {R"({"title":"x","target":{"view":"calendar","at":")" + std::string(65, '1') + "\"}}",
       "the notification target is too long"},
  };
  // The failure messages show just the first 80 bytes, because one body is over 9000 bytes long.
  for (const auto& c : cases) {
    auto r = post("/api/notify", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(JsonParse(r.body).value["error"], c.error) << c.body.substr(0, 80);
  }
  // None of the refused requests may have reached the notifier.
  EXPECT_TRUE(shown.empty());
}

TEST_F(Desktop, NotifyShowsTrimmedAndCutTexts) {
  withWindow();
  start();
  // 399 ASCII bytes and a two-byte letter: the cut does not split it.
  std::string title = "  " + std::string(500, 't') + " ";
  std::string body = std::string(399, 'b') + "é" + "tail";
  Json req;
  req["title"] = title;
  req["body"] = body;
  req["target"] = Json{{"view", " chat "}, {"id", " !room:x "}, {"at", " 12 "}};
  EXPECT_REPLY(post("/api/notify", JsonDump(req)), 202, R"({"shown":true})");
  ASSERT_EQ(shown.size(), 1u);
  // Trimming comes before cutting: the 500 letters between the spaces are cut to 400. Cutting the
  // raw text to 400 bytes first would leave two spaces and 398 letters, and so a title of 398.
  EXPECT_EQ(shown[0].title, std::string(400, 't'));
  // The two bytes of "é" are the 400th and 401st, so a plain cut at 400 would keep half of it.
  EXPECT_EQ(shown[0].body, std::string(399, 'b'));
  ASSERT_TRUE(shown[0].target);
  // Target fields are trimmed as well, and before the view is checked, or " chat " would be
  // refused as unknown.
  EXPECT_EQ(shown[0].target->view, "chat");
  EXPECT_EQ(shown[0].target->id, "!room:x");
  EXPECT_EQ(shown[0].target->at, "12");

  // A notifier that reports failure still gives 202, since the request itself was in order; only
  // the reason tells the caller.
  notifyResult = false;
  EXPECT_REPLY(post("/api/notify", R"({"title":"x"})"), 202, R"({"shown":false,"reason":"failed"})");
}

TEST_F(Desktop, NotifyHonoursTheSwitches) {
  withWindow();
  start();
  struct Case {
    bool chatOff, calendarOff;
    const char* target;  // JSON, or empty for none
    bool shown;
  };
  // With a target, the switch of its view decides alone. Without one, the notification is held
  // back only when both switches are off, as the first four rows show.
  const Case cases[] = {
      {false, false, "", true},
      {true, false, "", true},
      {false, true, "", true},
      {true, true, "", false},
      {true, false, R"({"view":"chat"})", false},
      {true, false, R"({"view":"calendar"})", true},
      {false, true, R"({"view":"calendar"})", false},
      {false, true, R"({"view":"chat"})", true},
  };
  for (const auto& c : cases) {
    // The profile changes while the server runs, so each request has to go by the file as it is
    // then, not by a copy read at the start.
    writeConfig(c.chatOff, c.calendarOff);
    // *c.target is the first character, which is zero for an empty string, so those rows send just
    // {"title":"t"}. A chat row sends {"title":"t","target":{"view":"chat"}}.
    std::string body = std::string(R"({"title":"t")") + (*c.target ? std::string(",\"target\":") + c.target : "") + "}";
    auto r = post("/api/notify", body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, c.shown ? "{\"shown\":true}\n" : "{\"shown\":false,\"reason\":\"off\"}\n") << body;
  }
  // An unreadable configuration counts as the empty one: everything on.
  testutil::WriteFile(config::Path(), "{not json");
  EXPECT_REPLY(post("/api/notify", R"({"title":"t","target":{"view":"chat"}})"), 202, R"({"shown":true})");
}

TEST_F(Desktop, NotificationSwitches) {
  start();  // works without a window
  // Calendar starts off, so the next request can show that a switch it does not name keeps its
  // stored value.
  writeConfig(false, true);
  EXPECT_REPLY(post("/api/notifications", R"({"chat":false})"), 202, R"({"chat":false,"calendar":false})");
  // Reads the file back, because the reply alone does not prove that anything was saved.
  auto [c, err] = config::Load();
  ASSERT_FALSE(err);
  EXPECT_TRUE(c.NotifyChatOff);
  EXPECT_TRUE(c.NotifyCalendarOff);
  EXPECT_EQ(c.Username, "mario") << "the rest of the profile is kept";

  EXPECT_REPLY(post("/api/notifications", R"({"calendar":true})"), 202, R"({"chat":false,"calendar":true})");
  // An empty object changes nothing and so serves to ask for the current state.
  EXPECT_REPLY(post("/api/notifications", R"({})"), 202, R"({"chat":false,"calendar":true})");
  EXPECT_REPLY(post("/api/notifications", R"({"chat":true,"calendar":false})"), 202, R"({"chat":true,"calendar":false})");

  EXPECT_REPLY(post("/api/notifications", R"({"chat":"yes"})"), 400, R"({"error":"invalid request body"})");
  // The request before the bad one left chat on, so the flag must still be false.
  EXPECT_FALSE(config::Load().value.NotifyChatOff) << "a bad request changes nothing";

  // A profile that cannot be read is not overwritten.
  testutil::WriteFile(config::Path(), "{broken");
  auto r = post("/api/notifications", R"({"chat":false})");
  EXPECT_EQ(r.status, 500);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the reader and is
  // not pinned down here.
  EXPECT_EQ(JsonParse(r.body).value["error"].get<std::string>().rfind("could not read the profile: ", 0), 0u) << r.body;
  EXPECT_EQ(testutil::ReadFile(config::Path()), "{broken");
}

TEST_F(Desktop, NotificationSaveFailure) {
  start();
  writeConfig(false, false);
  // No file may grow while the request runs, so the save fails.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered, so the old value can be set again without special rights. The
  // limit covers the whole process, and with it the server thread.
  rlimit tiny = old;
  tiny.rlim_cur = 1;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = post("/api/notifications", R"({"chat":false})");
  // The limit goes back before the signal handler, so no write can meet the limit with the default
  // action in place. Both are restored before the checks, which may need to write output.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(JsonParse(r.body).value["error"].get<std::string>().rfind("could not save the preference: ", 0), 0u) << r.body;
}

TEST_F(Desktop, WindowShowTargets) {
  withWindow();
  start();
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> id;  // the target kept, if any
  };
  const std::string id512(512, 'n');
  // Blank text, null, {} and an object whose view and id are empty all mean "just raise the
  // window". Otherwise the view must be "notes", with an id of 1 to 512 bytes and no "at". The
  // 4097 spaces fail by their length, as shorter blank bodies are accepted.
  const std::vector<Case> cases = {
      {"", true, {}},
      {"  \n ", true, {}},
      {"null", true, {}},
      {"{}", true, {}},
      {R"({"view":"","id":"","at":"5"})", true, {}},
      {R"({"view":"notes","id":"n1"})", true, "n1"},
      {R"({"view":"notes","id":")" + id512 + "\"}", true, id512},
      {R"({"view":"notes","id":")" + id512 + "n\"}", false, {}},
      {R"({"view":"chat","id":"r"})", false, {}},
      {R"({"view":"notes"})", false, {}},
      {R"({"view":"notes","id":"n","at":"1"})", false, {}},
      {R"({"view":"notes","id":5})", false, {}},
      {"{bad", false, {}},
      {"[]", false, {}},
      {std::string(4097, ' '), false, {}},
  };
  for (const auto& c : cases) {
    // The counter runs on through all cases, so each one compares with its own starting value.
    int before = raised;
    auto r = post("/api/window/show", c.body);
    // Taken after every request, refused ones too, so that no target is left over for the next
    // case.
    auto target = DesktopTestAccess::TakeTarget(*server);
    if (!c.ok) {
      EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
      EXPECT_EQ(r.body, "{\"error\":\"invalid target\"}\n");
      EXPECT_EQ(raised, before) << "nothing happens on a bad target";
      EXPECT_FALSE(target);
      continue;
    }
    EXPECT_EQ(r.status, 202) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, "{\"raised\":true}\n");
    EXPECT_EQ(raised, before + 1);
    if (!c.id) {
      EXPECT_FALSE(target) << c.body;
    } else {
      ASSERT_TRUE(target) << c.body.substr(0, 60);
      EXPECT_EQ(target->view, "notes");
      EXPECT_EQ(target->id, *c.id);
    }
  }
}

TEST(CheckOpenURL, Rules) {
  struct Case {
    std::string url;
    const char* error;  // nullptr: accepted
  };
  const std::string longURL = "https://example.org/" + std::string(2048 - 20, 'a');
  // The rows follow the order of the checks, and the first rule broken gives the message.
  // "\xc0\xaf" is an overlong form and "\xed\xa0\x80" a surrogate, so both fail as UTF-8;
  // "\xc2\x85" is valid UTF-8 for U+0085 and fails as a control character instead.
  const std::vector<Case> cases = {
      {"https://example.org/", nullptr},
      {"http://example.org:8080/a/b?c=d#e", nullptr},
      {"HTTPS://Example.org/a%20b", nullptr},
      {"https://example.org/città", nullptr},
      {"https://[::1]:8443/", nullptr},
      {"mailto:someone@example.org", nullptr},
      {"mailto:a@example.org?Subject=Hi&body=Hello%20there&CC=b@example.org", nullptr},
      {"mailto:a@example.org?", nullptr},
      {longURL, nullptr},
      // 1-5: the raw text.
      {"", "an address is required"},
      {longURL + "a", "the address is longer than 2048 bytes"},
      {"https://example.org/\xff", "the address is not valid UTF-8"},
      {"https://example.org/\xc0\xaf", "the address is not valid UTF-8"},
      {"https://example.org/\xed\xa0\x80", "the address is not valid UTF-8"},
      {"https://example.org/a b", "the address holds a space, a control character, a quote or an angle bracket"},
      {"https://example.org/\t", "the address holds a space, a control character, a quote or an angle bracket"},
      {"https://example.org/\x7f", "the address holds a space, a control character, a quote or an angle bracket"},
      {"https://example.org/\xc2\x85", "the address holds a space, a control character, a quote or an angle bracket"},
      {"https://example.org/\"x", "the address holds a space, a control character, a quote or an angle bracket"},
      {"https://example.org/<script>", "the address holds a space, a control character, a quote or an angle bracket"},
      {"https://example.org\\@evil.org/", "the address holds a backslash"},
      // 6: the parser.
      {"://example.org", "the address cannot be read"},
      {"https://example.org/%zz", "the address cannot be read"},
      {"https://exa%41mple.org/", "the address cannot be read"},
      {"https://example.org:80a/", "the address cannot be read"},
      {"https://[::1/", "the address cannot be read"},
      {"https://exa{mple.org/", "the address cannot be read"},
      {"https://example.org/#%zz", "the address cannot be read"},
      {"https://us{er@example.org/", "the address cannot be read"},
      // 7: schemes.
      {"file:///etc/passwd", "only http, https and mailto addresses are opened"},
      {"ftp://example.org/", "only http, https and mailto addresses are opened"},
      {"javascript:alert(1)", "only http, https and mailto addresses are opened"},
      {"example.org/path", "only http, https and mailto addresses are opened"},
      {"//example.org/", "only http, https and mailto addresses are opened"},
      // 8-10: mail.
      {"mailto:", "a mail address is required"},
      {"mailto:?subject=x", "a mail address is required"},
      {"mailto://a@example.org", "a mail address is required"},
      {"mailto:a@example.org?subject=a;b", "the mail address's headers cannot be read"},
      {"mailto:a@example.org?subject=%zz", "the mail address's headers cannot be read"},
      {"mailto:a@example.org?X-Mailer=x", "a mail address may not carry \"X-Mailer\""},
      {"mailto:a@example.org?subject=x&attach=%2Fetc%2Fpasswd", "a mail address may not carry \"attach\""},
      {"mailto:a@example.org?%0A=x", "a mail address may not carry \"\\n\""},
      {"mailto:a@example.org?=x", "a mail address may not carry \"\""},
      // 11-13: web addresses.
      {"https:example.org", "a web address needs a host"},
      {"https:/example.org", "a web address needs a host"},
      {"https:///x", "a web address needs a host"},
      {"http://:80/", "a web address needs a host"},
      {"https://user@example.org/", "a web address may not carry a user name"},
      {"https://user:pw@example.org/", "a web address may not carry a user name"},
      {"https://@example.org/", "a web address may not carry a user name"},
      {"https://a%25b.example.org/", "a web address's host may not be escaped"},
      {"https://[fe80::1%25en0]/", "a web address's host may not be escaped"},
  };
  for (const auto& c : cases) {
    Error err = checkOpenURL(c.url);
    if (!c.error) {
      EXPECT_FALSE(err) << c.url.substr(0, 80) << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error) << c.url.substr(0, 80);
    }
  }
}

TEST_F(Desktop, OpenURL) {
  withWindow();
  start();
  EXPECT_REPLY(post("/api/open-url", R"({"url":"https://example.org/a"})"), 202, R"({"opened":true})");
  EXPECT_REPLY(post("/api/open-url", R"({"url":"file:///etc/passwd"})"), 400,
               R"({"error":"only http, https and mailto addresses are opened"})");
  EXPECT_REPLY(post("/api/open-url", R"({"url":7})"), 400, R"({"error":"invalid request body"})");
  EXPECT_REPLY(post("/api/open-url", R"({})"), 400, R"({"error":"an address is required"})");
  // The opener's own text stays out of the reply, which carries a fixed message.
  openErr = Error::New("xdg-open: not found");
  EXPECT_REPLY(post("/api/open-url", R"({"url":"mailto:a@b.org"})"), 500, R"({"error":"the browser could not be started"})");
  // The three refused requests never reached the opener. The mail address did, although opening it
  // failed.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a", "mailto:a@b.org"}));
}

TEST_F(Desktop, Autostart) {
  withWindow();
  start();
  std::string entry = dir / "autostart/quelt-client.desktop";
  EXPECT_REPLY(post("/api/autostart", R"({"enabled":true})"), 202, R"({"autostart":true})");
  EXPECT_TRUE(std::filesystem::exists(entry));
  // "on" is a string and not a boolean; the request is refused and the entry stays as it was.
  EXPECT_REPLY(post("/api/autostart", R"({"enabled":"on"})"), 400, R"({"error":"invalid request body"})");
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_REPLY(post("/api/autostart", R"({"enabled":false})"), 202, R"({"autostart":false})");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Switching off twice is no error: a missing entry is already the wanted state.
  EXPECT_REPLY(post("/api/autostart", R"({"enabled":false})"), 202, R"({"autostart":false})");
}

// A clean-up module whose runs end when the test says.
struct FakeCleanup {
  std::mutex mu;
  std::condition_variable cv;
  // Callbacks of started runs that have not ended, oldest first.
  std::vector<debloat::Done> pending;
  // When set, a start is still counted but fails, and its callback is not kept.
  Error startErr;
  int starts = 0;

  // The second function holds a pointer to this object, so the fake must live as long as requests
  // can start a run.
  debloat::Runner runner() {
    return debloat::Runner{[] { return Result<bool>(true); },
                           [this](debloat::Done done) {
                             std::lock_guard lock(mu);
                             starts++;
                             if (startErr) return startErr;
                             pending.push_back(std::move(done));
                             return Error();
                           }};
  }
  // Ends the oldest run from another thread, as the waiting task does.
  void finish(Error result) {
    // Needs a run in progress, since front() on an empty vector is undefined. The callback is
    // moved out under the lock but called after its release, so server code never runs while mu is
    // held. The join makes finish() return only when the callback is done, and callers can check
    // flag and notice at once.
    debloat::Done done;
    {
      std::lock_guard lock(mu);
      done = std::move(pending.front());
      pending.erase(pending.begin());
    }
    std::thread([done, result] { done(result); }).join();
  }
};

TEST_F(Desktop, CleanupOneRunAtATimeAndItsNotice) {
  withWindow();
  FakeCleanup fake;
  DesktopTestAccess::SetCleanup(*server, fake.runner());
  start();

  // Two requests at once: one starts, the other is refused.
  testutil::HttpReply a, b;
  // Either request may win, so the replies are compared below as a multiset, which ignores order
  // but would still show two equal replies.
  std::thread ta([&] { a = post("/api/debloat", R"({"lang":"it"})"); });
  std::thread tb([&] { b = post("/api/debloat", R"({"lang":"it"})"); });
  ta.join();
  tb.join();
  std::multiset<std::string> got = {std::to_string(a.status) + a.body, std::to_string(b.status) + b.body};
  EXPECT_EQ(got, (std::multiset<std::string>{"202{\"started\":true}\n", "409{\"error\":\"running\"}\n"}));
  EXPECT_EQ(fake.starts, 1);
  // The run lasts until finish() is called, not just until the request is answered.
  EXPECT_TRUE(DesktopTestAccess::CleanupRunning(*server));

  // The failure picks the notice, but its text does not appear there. The language is the one sent
  // with the request that started the run.
  fake.finish(Error::New("Win11Debloat exited with code 1"));
  EXPECT_FALSE(DesktopTestAccess::CleanupRunning(*server));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Debloat non completato");
  EXPECT_EQ(shown[0].body, "Qualcosa non è andato a buon fine. Il registro è nella cartella win11debloat\\Logs.");
  EXPECT_FALSE(shown[0].target);

  // Any language but "it" gets English; a body that does not decode too.
  for (const char* body : {R"({"lang":"fr"})", "not json"}) {
    // A 202 here also shows that the run before it released the flag; otherwise the answer would
    // be 409.
    EXPECT_REPLY(post("/api/debloat", body), 202, R"({"started":true})");
    fake.finish({});
    EXPECT_EQ(shown.back().title, "Debloat finished");
    EXPECT_EQ(shown.back().body, "Sign out and back in to apply every change.");
  }
}

TEST_F(Desktop, CleanupStartFailures) {
  FakeCleanup fake;
  DesktopTestAccess::SetCleanup(*server, fake.runner());
  start();
  // The error is wrapped, so the server has to look through the wrapping to answer "cancelled"
  // instead of a plain 500.
  fake.startErr = Wrapf(debloat::ErrElevationDeclined, "start: %w");
  EXPECT_REPLY(post("/api/debloat", "{}"), 409, R"({"error":"cancelled"})");
  // A failed start must clear the flag itself, because no callback will come to do it, and later
  // requests would be refused as "running".
  EXPECT_FALSE(DesktopTestAccess::CleanupRunning(*server));
  fake.startErr = Error::New("powershell.exe: not found");
  EXPECT_REPLY(post("/api/debloat", "{}"), 500, R"({"error":"powershell.exe: not found"})");
  EXPECT_FALSE(DesktopTestAccess::CleanupRunning(*server));
  // Without a notifier the end of a run only clears the flag.
  fake.startErr = {};
  EXPECT_REPLY(post("/api/debloat", "{}"), 202, R"({"started":true})");
  fake.finish(Error::New("boom"));
  EXPECT_FALSE(DesktopTestAccess::CleanupRunning(*server));
}

}  // namespace
}  // namespace quelt::server
