// Desktop endpoints: notifications and their switches, raising the window,
// opening checked links, start at sign-in and the clean-up script.
#include <cstdint>

#include "internal/autostart/autostart.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/config/config.h"
#include "internal/debloat/debloat.h"
#include "internal/server/api.h"

namespace quelt::server {

namespace {

// Each endpoint has its own cap on the request body, passed to ReadAll before anything is parsed.
constexpr size_t kNotifyBody = 8192;
constexpr size_t kNotificationsBody = 8192;
constexpr size_t kWindowBody = 4096;
constexpr size_t kOpenURLBody = 8192;
constexpr size_t kAutostartBody = 8192;
constexpr size_t kDebloatBody = 1024;

constexpr size_t kMaxTitle = 400;      // bytes of a notification's title and body shown
constexpr size_t kMaxTargetID = 512;   // bytes of a target's item
constexpr size_t kMaxTargetAt = 64;    // bytes of a target's position

// The texts are plain pointers to string literals, which live as long as the program. That lets
// handleDebloat keep a pointer to one of the two constants below until the script ends, long after
// the request is gone.
struct CleanupTexts {
  const char* doneTitle;
  const char* doneBody;
  const char* failTitle;
  const char* failBody;
};
constexpr CleanupTexts kCleanupIT = {
    "Debloat completato", "Esci e rientra nella sessione per applicare tutte le modifiche.", "Debloat non completato",
    "Qualcosa non è andato a buon fine. Il registro è nella cartella win11debloat\\Logs."};
constexpr CleanupTexts kCleanupEN = {"Debloat finished", "Sign out and back in to apply every change.",
                                     "Debloat did not complete",
                                     "Something did not go through. The log is in the win11debloat\\Logs folder."};

// On false the 405 reply has already been written, so the caller must return without writing
// another.
bool postOnly(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") return true;
  writeErr(w, 405, "POST required");
  return false;
}

// Reads at most limit bytes of body and decodes one JSON object with fill; a
// JSON null counts as an empty object, as a typed decoder would take it.
template <class F>
Error decodeBody(http::Request& r, size_t limit, F&& fill) {
  auto [body, err] = r.ReadAll(limit);
  if (err) return err;
  auto [j, perr] = JsonParse(body);
  if (perr) return perr;
  if (j.is_null()) j = Json::object();
  if (!j.is_object()) return Error::New("json: cannot unmarshal into an object");
  // fill returns nothing; problems with single fields are collected in the reader and come out
  // through err() once it has run. Values fill has set are therefore to be used only when this
  // function reports no error.
  JsonReader jr(j);
  fill(jr);
  return jr.err();
}

// Decodes a target object (view, id, at); null or absent gives none.
Error readTarget(const Json* raw, std::optional<NotifyTarget>& out) {
  if (!raw) return {};
  if (!raw->is_object()) return Error::New("json: the target is not an object");
  NotifyTarget t;
  JsonReader jr(*raw);
  jr.Str("view", t.view).Str("id", t.id).Str("at", t.at);
  if (jr.err()) return jr.err();
  // out is set only after all three fields have decoded, so a failed read leaves the caller with
  // no target instead of half of one.
  out = std::move(t);
  return {};
}

// The longest prefix of at most n bytes that does not split a character.
std::string cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s is longer than n here, so s[end] is a valid byte: the first one to be dropped. While it is a
  // continuation byte the cut lies inside a character and moves back. For "abé" (4 bytes) and n =
  // 3, byte 3 is a continuation and byte 2 starts the character, so "ab" is returned.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end));
}



}  // namespace

namespace {

void handleNotify(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!postOnly(w, r)) return;
  if (!api.notify) {
    writeErr(w, 409, "this build cannot show notifications");
    return;
  }
  std::string title, body;
  std::optional<NotifyTarget> target;
  // The target is decoded inside the callback, whose result decodeBody does not see, so its error
  // is carried out separately and both are tested below.
  Error targetErr;
  auto err = decodeBody(r, kNotifyBody, [&](JsonReader& jr) {
    jr.Str("title", title).Str("body", body);
    targetErr = readTarget(jr.Raw("target"), target);
  });
  if (err || targetErr) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  title = std::string(TrimSpace(title));
  if (title.empty()) {
    writeErr(w, 400, "a notification needs a title");
    return;
  }
  body = std::string(TrimSpace(body));
  if (target) {
    target->view = std::string(TrimSpace(target->view));
    target->id = std::string(TrimSpace(target->id));
    target->at = std::string(TrimSpace(target->at));
    // Only these two views have a notification switch, and the choice of switch below relies on
    // it: whatever is not chat is taken as calendar.
    if (target->view != "chat" && target->view != "calendar") {
      writeErr(w, 400, "a notification target names a view this client does not have");
      return;
    }
    // An overlong target is refused while long texts are merely cut, since a shortened id would no
    // longer name the same item.
    if (target->id.size() > kMaxTargetID || target->at.size() > kMaxTargetAt) {
      writeErr(w, 400, "the notification target is too long");
      return;
    }
  }
  auto [cfg, cerr] = config::Load();
  if (cerr) cfg = config::Config{};
  // With a target, that view's switch decides; without one, either switch being on is enough. With
  // chat off and calendar on, a chat notification is held back but one without a target is shown.
  bool allowed = target ? (target->view == "chat" ? cfg.ChatNotifications() : cfg.CalendarNotifications())
                        : (cfg.ChatNotifications() || cfg.CalendarNotifications());
  Json resp;
  // A notification that is switched off or fails to appear is not an HTTP error: the reply is
  // still 202, with shown false and the reason.
  if (!allowed) {
    resp["shown"] = false;
    resp["reason"] = "off";
  } else if (!api.notify(cutUTF8(title, kMaxTitle), cutUTF8(body, kMaxTitle), target)) {
    resp["shown"] = false;
    resp["reason"] = "failed";
  } else {
    resp["shown"] = true;
  }
  writeJSON(w, 202, resp);
}

void handleNotifications(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!postOnly(w, r)) return;
  // An optional tells a missing switch from one set to false, so {"chat": false} turns chat off
  // and leaves calendar as it was.
  std::optional<bool> chat, calendar;
  auto err = decodeBody(r, kNotificationsBody, [&](JsonReader& jr) {
    for (auto [key, out] : {std::pair{"chat", &chat}, {"calendar", &calendar}}) {
      // Skips absent keys, so their optional stays empty and the stored value is kept.
      if (!jr.Raw(key)) continue;
      bool v = false;
      jr.Bool(key, v);
      *out = v;
    }
  });
  if (err) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  config::Config cfg;
  {
    // The same mutex guards the settings save and the trust records. Holding it from load to save
    // keeps this change from undoing one of theirs.
    std::lock_guard lock(api.configMu);
    auto [loaded, lerr] = config::Load();
    // Reading for display may fall back to defaults, but here the result is written back, so a
    // failed load has to stop the request or the user's settings would be lost.
    if (lerr) {
      writeErr(w, 500, "could not read the profile: " + lerr.message());
      return;
    }
    cfg = std::move(loaded);
    if (chat) cfg.NotifyChatOff = !*chat;
    if (calendar) cfg.NotifyCalendarOff = !*calendar;
    if (auto serr = config::Save(cfg)) {
      writeErr(w, 500, "could not save the preference: " + serr.message());
      return;
    }
  }
  Json resp;
  resp["chat"] = cfg.ChatNotifications();
  resp["calendar"] = cfg.CalendarNotifications();
  writeJSON(w, 202, resp);
}

// Raises the window and can first point it at a note. The body is optional: nothing, blanks or a
// JSON null just raise the window.
void handleShowWindow(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!postOnly(w, r)) return;
  if (!api.raiseWindow) {
    writeErr(w, 409, "this build has no window to raise");
    return;
  }
  std::optional<NotifyTarget> target;
  bool ok = true;
  auto [body, rerr] = r.ReadAll(kWindowBody);
  if (rerr) {
    ok = false;
  } else if (!TrimSpace(body).empty()) {
    auto [j, perr] = JsonParse(body);
    std::optional<NotifyTarget> t;
    if (perr || (!j.is_null() && readTarget(&j, t))) {
      ok = false;
    } else if (t && !(t->view.empty() && t->id.empty())) {
      // Reached when the view or the id is filled in; if both are empty the target counts as
      // absent. What remains must be a note with an id of 1 to 512 bytes and no position, so chat
      // and calendar, which handleNotify accepts, are refused here.
      ok = t->view == "notes" && !t->id.empty() && t->id.size() <= kMaxTargetID && t->at.empty();
      if (ok) target = std::move(t);
    }
  }
  if (!ok) {
    writeErr(w, 400, "invalid target");
    return;
  }
  // The target is handed over before the window is raised, so it is already set when the window
  // comes forward.
  if (target) api.OpenTarget(target);
  api.raiseWindow();
  Json resp;
  resp["raised"] = true;
  writeJSON(w, 202, resp);
}

void handleOpenURL(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!postOnly(w, r)) return;
  if (!api.openURL) {
    writeErr(w, 409, "this build cannot open links");
    return;
  }
  std::string url;
  if (decodeBody(r, kOpenURLBody, [&](JsonReader& jr) { jr.Str("url", url); })) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  // The address comes from the request, so it has to pass this check before it reaches the
  // function that opens it.
  if (auto err = checkOpenURL(url)) {
    writeErr(w, 400, err.message());
    return;
  }
  // A true result means failure here: openURL hands back an error, not a success flag.
  if (api.openURL(url)) {
    writeErr(w, 500, "the browser could not be started");
    return;
  }
  Json resp;
  resp["opened"] = true;
  writeJSON(w, 202, resp);
}

// Switches start at sign-in on or off. A body without "enabled" leaves the value false and so
// switches it off.
void handleAutostart(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!postOnly(w, r)) return;
  if (!autostart::Supported() || !api.raiseWindow) {
    writeErr(w, 409, "this build cannot start itself at sign-in");
    return;
  }
  bool enabled = false;
  if (decodeBody(r, kAutostartBody, [&](JsonReader& jr) { jr.Bool("enabled", enabled); })) {
    writeErr(w, 400, "invalid request body");
    return;
  }
  if (auto err = autostart::Set(enabled)) {
    writeErr(w, 500, err.message());
    return;
  }
  Json resp;
  // The reply reads the state back instead of echoing the request, so the page shows what is
  // really in effect.
  resp["autostart"] = autostart::Enabled();
  writeJSON(w, 202, resp);
}

// Starts the clean-up script and answers at once; the outcome arrives later as a notification
// through the done callback.
void handleDebloat(Api& api, http::ResponseWriter& w, http::Request& r) {
  if (!postOnly(w, r)) return;
  // An unset function counts as not supported, which avoids calling an empty one.
  auto [present, serr] = api.debloat.supported ? api.debloat.supported() : Result<bool>(false);
  if (serr || !present) {
    writeErr(w, 409, "Win11Debloat is not available in this build");
    return;
  }
  // The language is optional: a body that is missing or cannot be decoded is ignored, and anything
  // other than "it" gives the English texts.
  std::string lang;
  (void)decodeBody(r, kDebloatBody, [&](JsonReader& jr) { jr.Str("lang", lang); });
  const CleanupTexts* texts = lang == "it" ? &kCleanupIT : &kCleanupEN;

  bool idle = false;
  // Testing and setting the flag is one atomic step, so of two requests arriving together one
  // starts the script and the other gets "running". ConfigSnapshot reports the same flag as
  // debloatRunning.
  if (!api.debloatRunning.compare_exchange_strong(idle, true)) {
    writeErr(w, 409, "running");
    return;
  }
  // The callback refers to api and copies the pointer to the texts, so api must still exist when
  // the script ends.
  auto done = [&api, texts](Error result) {
    // Cleared before the notify check, so a build without notifications can also run the script
    // again.
    api.debloatRunning.store(false);
    if (!api.notify) return;
    if (result) {
      LogToStderr("debloat: " + result.message());
      api.notify(texts->failTitle, texts->failBody, std::nullopt);
    } else {
      api.notify(texts->doneTitle, texts->doneBody, std::nullopt);
    }
  };
  if (auto err = api.debloat.start(done)) {
    // A run that never began must release the flag here, or later requests would be told one is
    // still going. Once started, that is the callback's job.
    api.debloatRunning.store(false);
    // Declining the elevation prompt is the user's choice, so it gets its own code instead of a
    // server error.
    if (Is(err, debloat::ErrElevationDeclined)) {
      writeErr(w, 409, "cancelled");
    } else {
      writeErr(w, 500, err.message());
    }
    return;
  }
  Json resp;
  resp["started"] = true;
  writeJSON(w, 202, resp);
}

}  // namespace

// As with the configuration routes, the bearer guard runs around each handler and the method check
// is left to postOnly inside it.
void RegisterDesktopRoutes(http::Mux& mux, const Guards& guards, Api& api) {
  mux.Handle("/api/autostart", guards.Bearer(Bind(api, handleAutostart)));
  mux.Handle("/api/debloat", guards.Bearer(Bind(api, handleDebloat)));
  mux.Handle("/api/window/show", guards.Bearer(Bind(api, handleShowWindow)));
  mux.Handle("/api/notify", guards.Bearer(Bind(api, handleNotify)));
  mux.Handle("/api/notifications", guards.Bearer(Bind(api, handleNotifications)));
  mux.Handle("/api/open-url", guards.Bearer(Bind(api, handleOpenURL)));
}

}  // namespace quelt::server
