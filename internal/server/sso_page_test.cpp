/*
 * Checks the locale choice, the callback address and the page text by calling the three functions
 * directly, with no server running. A stub request supplies just the host and local address, and
 * the page tests search the returned HTML for fragments, so layout around those fragments can
 * change without breaking them.
 */
#include <gtest/gtest.h>

#include "internal/server/sso_page.h"

namespace quelt::server {
namespace {

class FakeRequest : public http::Request {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

TEST(SignInPage, LanguageAndCallbackAddress) {
  // The match is on the prefix alone: "english" counts as English, while " en" with its leading
  // space falls to Italian.
  struct Case {
    const char *locale, *lang;
  } cases[] = {{"EN-us", "en"}, {"en", "en"}, {"english", "en"}, {"de", "it"}, {"", "it"}, {"it-IT", "it"}, {" en", "it"}};
  for (const auto& c : cases) EXPECT_EQ(pageLocale(c.locale), c.lang) << c.locale;

  FakeRequest r;
  // The host names port 47316, yet the result must carry 51234, taken from the local address.
  r.host = "localhost:47316";
  r.localAddr = "127.0.0.1:51234";
  EXPECT_EQ(callbackURL(r).value, "http://127.0.0.1:51234/sso/callback");
  r.localAddr = "[::1]:47316";
  EXPECT_EQ(callbackURL(r).value, "http://127.0.0.1:47316/sso/callback");
  r.localAddr = "";
  EXPECT_EQ(callbackURL(r).err.message(), "cannot tell which port this server is on");
  r.localAddr = "nocolon";
  EXPECT_TRUE(callbackURL(r).err);
}

TEST(SignInPage, TextsAndEscaping) {
  std::string it = callbackPageHTML("it", "wrongUser");
  EXPECT_NE(it.find("<html lang=\"it\">"), std::string::npos);
  EXPECT_NE(it.find("Hai eseguito l\u2019accesso con un altro utente."), std::string::npos) << "typographic apostrophe";
  EXPECT_NE(callbackPageHTML("en", "ok").find("<p>Signed in. You can close this tab and go back to Quelt Client.</p>"),
            std::string::npos);
  EXPECT_NE(callbackPageHTML("en", "anything else").find("Sign-in failed."), std::string::npos);
  EXPECT_NE(callbackPageHTML("en", "noSignIn").find("This sign-in is no longer valid."), std::string::npos);
  // The language lands inside a quoted attribute, so the quote as well as the angle brackets must
  // come out as entities.
  std::string odd = callbackPageHTML("x\"><script>", "ok");
  EXPECT_EQ(odd.find("<script>"), std::string::npos);
  EXPECT_NE(odd.find("lang=\"x&#34;&gt;&lt;script&gt;\""), std::string::npos);
  EXPECT_NE(odd.find("Accesso eseguito."), std::string::npos) << "an unknown language falls back to Italian";
  EXPECT_NE(it.find("--bg:#0b1424"), std::string::npos);
  EXPECT_NE(it.find("--bg:#eef3f9"), std::string::npos);
}

}  // namespace
}  // namespace quelt::server
