/*
 * Builds the small page the browser shows when a sign-in returns to this server, and the callback
 * address that leads there. writeCallbackPage sets the headers and status and sends the HTML that
 * callbackPageHTML makes from a language and an outcome key. Both inputs have a fallback, Italian
 * for the language and the general failure text for the key, so an unexpected value still gives a
 * readable page.
 */
#include "internal/server/sso_page.h"

#include <map>

#include "internal/base/encoding.h"
#include "internal/base/text.h"

namespace quelt::server {

// Decides by the first two letters, ignoring case: "en-GB" gives "en", while "de" or an empty
// locale gives "it".
std::string pageLocale(const std::string& locale) {
  return ToLowerASCII(locale).rfind("en", 0) == 0 ? "en" : "it";
}

Result<std::string> callbackURL(const http::Request& r) {
  if (r.localAddr.empty()) return Error::New("cannot tell which port this server is on");
  auto colon = r.localAddr.rfind(':');
  if (colon == std::string::npos) return Errorf("address %s: missing port in address", r.localAddr.c_str());
  std::string port = r.localAddr.substr(colon + 1);
  if (port.empty()) return Errorf("address %s: missing port in address", r.localAddr.c_str());
  return "http://127.0.0.1:" + port + "/sso/callback";
}

namespace {

struct Texts {
  const char *title, *ok, *wrongUser, *noSignIn, *failed;
};

// Built on first use and shared afterwards; the language initialises a local static once even when
// several threads arrive together.
const std::map<std::string, Texts>& texts() {
  static const std::map<std::string, Texts> t = {
      {"it",
       {"Quelt Client", "Accesso eseguito. Puoi chiudere questa scheda e tornare a Quelt Client.",
        "Hai eseguito l\u2019accesso con un altro utente. Esci da quell\u2019account nel browser e riprova da Quelt Client.",
        "Questo accesso non \u00e8 pi\u00f9 valido. Riprova da Quelt Client.", "Accesso non riuscito. Riprova da Quelt Client."}},
      {"en",
       {"Quelt Client", "Signed in. You can close this tab and go back to Quelt Client.",
        "You signed in as a different user. Sign out of that account in the browser and try again from Quelt Client.",
        "This sign-in is no longer valid. Try again from Quelt Client.", "Sign-in failed. Try again from Quelt Client."}},
  };
  return t;
}

}  // namespace

std::string callbackPageHTML(const std::string& lang, const std::string& key) {
  // The "it" entry must stay in the table: at() throws if it is missing.
  auto it = texts().find(lang);
  const Texts& t = it != texts().end() ? it->second : texts().at("it");
  // Any key not listed here is shown as a failure, so a mistyped key cannot claim success.
  const char* msg = key == "ok" ? t.ok : key == "wrongUser" ? t.wrongUser : key == "noSignIn" ? t.noSignIn : t.failed;
  std::string html = "<!doctype html>\n<html lang=\"" + HtmlEscape(lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n"
                     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                     "<title>" + HtmlEscape(t.title) + "</title>\n<style>\n"
                     ":root{--bg:#0b1424;--panel:rgba(255,255,255,.05);--text:#eaf2fb;--border:rgba(53,224,212,.35)}\n"
                     "@media (prefers-color-scheme: light){:root{--bg:#eef3f9;--panel:rgba(255,255,255,.78);--text:#0d1b2c;"
                     "--border:rgba(10,115,108,.35)}}\n"
                     "html,body{height:100%;margin:0}\n"
                     "body{display:grid;place-items:center;background:var(--bg);color:var(--text);"
                     "font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}\n"
                     "p{max-width:30rem;margin:16px;padding:20px 24px;background:var(--panel);border:1px solid var(--border);"
                     "border-radius:10px}\n"
                     "</style>\n</head>\n<body>\n<p>" + HtmlEscape(msg) + "</p>\n</body>\n</html>\n";
  return html;
}

void writeCallbackPage(http::ResponseWriter& w, const std::string& lang, const std::string& key) {
  // The headers have to be set before WriteHeader, which sends them with the status.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  // Everything is denied except inline styles, which the page's own style block needs. A script or
  // an outside resource added to the page would not load under this policy.
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // The address of this page can carry a sign-in code in its query, and this keeps it out of
  // Referer headers.
  w.Header().Set("Referrer-Policy", "no-referrer");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Only "ok" answers 200; the other outcomes share 400, and the text tells them apart.
  w.WriteHeader(key == "ok" ? 200 : 400);
  w.Write(callbackPageHTML(lang, key));
}

}  // namespace quelt::server
