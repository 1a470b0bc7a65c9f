// The chat area: the account's chat configuration, and a small Matrix
// homeserver behind base path + "/chat" with the client routes the desktop
// client relays. Rooms, events, receipts and media live in memory; one
// stream position orders every change, and sync tokens are positions.
#include <algorithm>
#include <set>

#include "internal/base/encoding.h"
#include "tools/corvel-sim/sim_internal.h"

namespace quelt::corvelsim {

namespace {

using SysClock = std::chrono::system_clock;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now().time_since_epoch()).count();
}

// One entry of a room's history. pos places it in the stream shared by all rooms, so positions
// within a room rise but have gaps. A redaction changes the content in place and leaves pos as it
// was.
struct Event {
  Json ev;  // as served, without "unsigned"
  uint64_t pos = 0;
  std::string txnSender, txnId;  // the sender's transaction, echoed to the sender only
  Json redactedBecause;          // the redaction event, once redacted
};

// pos is where the receipt itself entered the stream, not the position of the event it names.
// receiptEvent compares pos with the sync token, while unreadFor looks up the named event.
struct Receipt {
  std::string eventId;
  int64_t ts = 0;
  uint64_t pos = 0;
};

// A summary of the user's latest m.room.member event, kept by addEvent so that access checks need
// not search the history. pos is that event's position: buildSync uses it to see whether the state
// changed after a token.
struct Membership {
  std::string state;  // "join", "invite", "leave"
  uint64_t pos = 0;
};

// events is only appended to and stays in ascending pos, which stateAt and doMessages rely on to
// stop early. Appending may move the elements, so pointers and references to events do not outlive
// the next addEvent.
struct Room {
  std::string id;
  std::vector<Event> events;
  std::map<std::string, Membership> members;  // by user id
  std::map<std::string, Receipt> receipts;    // public read receipts by user id
  std::map<std::string, std::string> fullyRead;
};

struct Media {
  std::string contentType, filename;
  std::shared_ptr<const std::string> data;
};

// Created by chatAccount on first use. Until made is set the token is empty, and bearerUser passes
// over the entry. revoked blocks the token without replacing it; a rotation clears it.
struct ChatAccount {
  bool enabled = true;
  bool made = false;  // token, device and demo rooms handed out
  std::string token;
  bool revoked = false;
  std::string deviceId;
  Json posts = Json::array();
  Json pushers = Json::array();
};

constexpr size_t kDefaultMaxUpload = 100u << 20;
constexpr int64_t kMaxSyncWaitMs = 120000;

}  // namespace

// All chat state, guarded by the mutex of Sim::State. rooms, accounts and txns are std::maps, so
// references to their entries survive later insertions, and handlers hold them across addEvent.
// roomOrder keeps creation order, which the map, sorted by random id, would lose.
struct ChatArea {
  std::string server;  // the server name of every id
  uint64_t pos = 0;
  uint64_t tokenEpoch = 0;  // moved on when a token stops working, to end its long polls
  std::vector<std::string> roomOrder;
  std::map<std::string, Room> rooms;
  std::map<std::string, ChatAccount> accounts;  // by lower-case sim user
  std::map<std::string, std::string> names;     // display names by user id
  std::map<std::string, std::string> txns;      // "user path" -> event id
  std::map<std::string, Media> media;
  std::string generalRoom;
  int configRequests = 0;
  size_t maxUpload = kDefaultMaxUpload;
};

namespace {

// ---- ids and events --------------------------------------------------------

std::string localpart(std::string_view user) {
  // Characters outside the allowed set become "_", so "a b" gives "a_b". An empty name gives "_",
  // which keeps the id's local part from being empty.
  std::string out;
  for (char c : LowerUser(user)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '=' || c == '-';
    out += ok ? c : '_';
  }
  return out.empty() ? "_" : out;
}

std::string userId(const ChatArea& ch, std::string_view user) { return "@" + localpart(user) + ":" + ch.server; }

std::string newRoomId(const ChatArea& ch) { return "!" + RandomToken(12) + ":" + ch.server; }
std::string newEventId() { return "$" + RandomToken(24); }

bool validUserId(std::string_view id) {
  // The shortest id that passes is "@a:b": at least one character is needed on each side of the
  // first colon.
  auto colon = id.find(':');
  return id.size() >= 4 && id.size() <= 255 && id[0] == '@' && colon != std::string_view::npos && colon > 1 &&
         colon + 1 < id.size();
}

std::string displayName(const ChatArea& ch, const std::string& uid) {
  auto it = ch.names.find(uid);
  if (it != ch.names.end()) return it->second;
  // Falls back to the local part: in "@anna:host" the colon is at 5, so four characters from index
  // 1 give "anna".
  return uid.substr(1, uid.find(':') - 1);
}

// Every change moves the stream on and wakes waiting syncs.
uint64_t advance(Sim::State& st) {
  // Callers hold st.mu, so a woken sync cannot test its condition before the new position and the
  // change itself are in place. Positions start at 1, which leaves 0 to mean "before everything".
  st.stopCv.notify_all();
  return ++st.chat->pos;
}

// The single way into a room's history: it builds the event, gives it the next stream position
// and, for a member event, updates room.members to match. A null stateKey makes a plain message,
// while an empty string is a valid state key. A ts of 0 means now. The returned reference holds
// only until the next event is added to the room.
Event& addEvent(Sim::State& st, Room& room, const std::string& type, const std::string& sender, Json content,
                const std::string* stateKey = nullptr, int64_t ts = 0) {
  Event e;
  e.ev = Json{{"type", type}, {"room_id", room.id}, {"sender", sender}, {"content", std::move(content)},
              {"origin_server_ts", ts ? ts : nowMs()}, {"event_id", newEventId()}};
  if (stateKey) e.ev["state_key"] = *stateKey;
  e.pos = advance(st);
  if (type == "m.room.member" && stateKey) {
    auto& c = e.ev["content"];
    // Reads the content out of e before e is moved into the vector below. A member event without a
    // membership counts as "leave".
    room.members[*stateKey] = Membership{c.value("membership", std::string("leave")), e.pos};
  }
  room.events.push_back(std::move(e));
  return room.events.back();
}

// uid is the member being changed and becomes the state key; by is the sender. They differ for an
// invitation and are the same when a user joins or leaves.
void setMember(Sim::State& st, Room& room, const std::string& uid, const std::string& membership,
               const std::string& by, int64_t ts = 0, bool direct = false) {
  Json c{{"membership", membership}};
  if (membership == "join" || membership == "invite") c["displayname"] = displayName(*st.chat, uid);
  if (direct) c["is_direct"] = true;
  addEvent(st, room, "m.room.member", by, std::move(c), &uid, ts);
}

// Writes the opening state in the order a Matrix room has it: creation, the creator's join, power
// levels, join rule, history visibility and, when given, the name. The join comes early so that
// the later events have a sender who is a member. The reference points into ch.rooms and stays
// valid as other rooms are added.
Room& newRoom(Sim::State& st, const std::string& creator, const std::string& name, bool isPublic, int64_t ts = 0) {
  auto& ch = *st.chat;
  std::string id = newRoomId(ch);
  ch.roomOrder.push_back(id);
  Room& room = ch.rooms[id];
  room.id = id;
  // These events have one instance per room, so their state key is the empty string; a null key
  // would make them ordinary messages that stateAt skips.
  std::string empty;
  addEvent(st, room, "m.room.create", creator, Json{{"creator", creator}, {"room_version", "10"}}, &empty, ts);
  setMember(st, room, creator, "join", creator, ts);
  addEvent(st, room, "m.room.power_levels", creator,
           Json{{"users", Json{{creator, 100}}}, {"users_default", 0}, {"events_default", 0}, {"state_default", 50},
                {"redact", 50}, {"invite", 0}},
           &empty, ts);
  addEvent(st, room, "m.room.join_rules", creator, Json{{"join_rule", isPublic ? "public" : "invite"}}, &empty, ts);
  addEvent(st, room, "m.room.history_visibility", creator, Json{{"history_visibility", "shared"}}, &empty, ts);
  if (!name.empty()) addEvent(st, room, "m.room.name", creator, Json{{"name", name}}, &empty, ts);
  return room;
}

Event& addText(Sim::State& st, Room& room, const std::string& sender, const std::string& text, int64_t ts = 0) {
  return addEvent(st, room, "m.room.message", sender, Json{{"msgtype", "m.text"}, {"body", text}}, nullptr, ts);
}

bool isBot(const ChatArea& ch, const std::string& uid);

// The shared room every account joins, with a little history.
void makeDemo(Sim::State& st) {
  auto& ch = *st.chat;
  std::string anna = "@anna:" + ch.server, marco = "@marco:" + ch.server;
  ch.names[anna] = "Anna Ferri";
  ch.names[marco] = "Marco Bellini";
  // The history starts three hours back and its last message is 22 minutes later. Accounts join
  // with a time one hour back, so timestamps and stream positions agree.
  int64_t t = nowMs() - 3 * 3600 * 1000;
  Room& g = newRoom(st, marco, "General", true, t);
  ch.generalRoom = g.id;
  setMember(st, g, anna, "join", anna, t + 1000);
  addText(st, g, marco, "Good morning, everyone", t + 60 * 1000);
  addText(st, g, anna, "The project meeting moved to 3 pm, same room", t + 20 * 60 * 1000);
  addText(st, g, marco, "Thanks, I'll bring the figures", t + 22 * 60 * 1000);
}

bool isBot(const ChatArea& ch, const std::string& uid) {
  return uid == "@anna:" + ch.server || uid == "@marco:" + ch.server;
}

// The account's chat data, made on first use (under st.mu). Null when the
// sim has no such account.
ChatAccount* chatAccount(Sim::State& st, const std::string& user) {
  Account* a = st.account(user);
  if (!a) return nullptr;
  auto& ch = *st.chat;
  // operator[] creates the entry, and made tells a fresh one from one already set up. Without that
  // flag each call would hand out a new token and another direct room.
  ChatAccount& ca = ch.accounts[LowerUser(user)];
  if (ca.made) return &ca;
  ca.made = true;
  ca.token = "syt_" + RandomToken(24);
  ca.deviceId = "QUELT" + RandomToken(6);
  std::string uid = userId(ch, user);
  // The name has to be stored before the joins below, because setMember copies it into the member
  // event.
  ch.names[uid] = a->displayName;
  // Joined an hour ago: the demo history stays in order.
  int64_t t = nowMs() - 3600 * 1000;
  setMember(st, ch.rooms[ch.generalRoom], uid, "join", uid, t);
  std::string anna = "@anna:" + ch.server;
  // Each account gets its own direct room with anna: she creates it and invites with is_direct,
  // then the user joins. The last message is dated 36 minutes after t, so 24 minutes ago, and
  // nothing lies in the future.
  Room& dm = newRoom(st, anna, "", false, t);
  setMember(st, dm, uid, "invite", anna, t, true);
  setMember(st, dm, uid, "join", uid, t + 1000);
  addText(st, dm, anna, "Hi " + a->displayName + ", do you have a minute later?", t + 30 * 60 * 1000);
  addText(st, dm, uid, "Sure, after lunch", t + 35 * 60 * 1000);
  addText(st, dm, anna, "Great, I'll call you", t + 36 * 60 * 1000);
  return &ca;
}

// ---- replies ---------------------------------------------------------------

void matrixError(Resp& resp, int status, const std::string& code, const std::string& text) {
  // The error shape of the Matrix client API: clients act on errcode, and error is text for
  // people.
  resp.SendJson(status, Json{{"errcode", code}, {"error", text}});
}

void unrecognized(Resp& resp, int status = 404) { matrixError(resp, status, "M_UNRECOGNIZED", "Unrecognized request"); }

// The request body as a JSON object, or an error reply (false).
bool jsonBody(Call& c, Json& out) {
  // An empty body counts as {}, so a request whose fields are all optional may come without one.
  // On false the reply is already set and the caller just returns.
  if (TrimSpace(c.req.body).empty()) {
    out = Json::object();
    return true;
  }
  auto [j, err] = JsonParse(c.req.body);
  if (err) {
    matrixError(c.resp, 400, "M_NOT_JSON", "Content not JSON.");
    return false;
  }
  if (!j.is_object()) {
    matrixError(c.resp, 400, "M_BAD_JSON", "Content must be a JSON object.");
    return false;
  }
  out = std::move(j);
  return true;
}

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash yields a last empty segment: "a/" gives "a"
  // and "", and "a//b" gives "a", "" and "b". matrix refuses empty segments where a parameter is
  // expected.
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// A stream position from "s<N>"; false when it is not one.
bool parseToken(const std::string& t, uint64_t& out) {
  if (t.size() < 2 || t[0] != 's') return false;
  uint64_t v = 0;
  for (size_t i = 1; i < t.size(); i++) {
    // The check runs before the multiplication, so v * 10 + 9 always fits: the largest v let
    // through is 1844674407370955160. out is written only on success, so a caller's default
    // survives a bad token.
    if (t[i] < '0' || t[i] > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(t[i] - '0');
  }
  out = v;
  return true;
}
std::string token(uint64_t pos) { return "s" + std::to_string(pos); }

// Makes the copy one viewer gets. age depends on the moment of serving and the transaction id on
// who asks, so "unsigned" is built here each time and not stored. The age is held at 0 for an
// event dated in the future.
Json served(const Event& e, const std::string& viewer) {
  Json j = e.ev;
  Json u{{"age", std::max<int64_t>(0, nowMs() - e.ev.value("origin_server_ts", int64_t(0)))}};
  if (!e.txnId.empty() && e.txnSender == viewer) u["transaction_id"] = e.txnId;
  if (!e.redactedBecause.is_null()) u["redacted_because"] = e.redactedBecause;
  j["unsigned"] = std::move(u);
  return j;
}

// Only for state events: ev is const here, and reading a missing state_key through const
// operator[] is undefined. buildSync passes results of stateAt, which all have the key.
Json stripped(const Event& e) {
  return Json{{"type", e.ev["type"]}, {"state_key", e.ev["state_key"]}, {"sender", e.ev["sender"]},
              {"content", e.ev["content"]}};
}

// The last state event of each (type, key) with a position up to maxPos.
std::vector<const Event*> stateAt(const Room& room, uint64_t maxPos) {
  // Later events overwrite earlier ones with the same type and key, so for joins of one user at 5
  // and 9 a maxPos of 7 gives the one at 5. The result points into room.events and must be used
  // before the next addEvent.
  std::map<std::pair<std::string, std::string>, const Event*> cur;
  for (auto& e : room.events) {
    if (e.pos > maxPos) break;
    if (!e.ev.contains("state_key")) continue;
    cur[{e.ev["type"].get<std::string>(), e.ev["state_key"].get<std::string>()}] = &e;
  }
  std::vector<const Event*> out;
  for (auto& [k, e] : cur) out.push_back(e);
  // The map is ordered by type and key; sorting brings back stream order, in which clients are to
  // apply state.
  std::sort(out.begin(), out.end(), [](const Event* a, const Event* b) { return a->pos < b->pos; });
  return out;
}

const Event* findEvent(const Room& room, const std::string& id) {
  for (auto& e : room.events)
    if (e.ev["event_id"] == id) return &e;
  return nullptr;
}
Event* findEvent(Room& room, const std::string& id) {
  // Adding const selects the overload above instead of calling itself, and the cast back is
  // allowed because room is not const here.
  return const_cast<Event*>(findEvent(static_cast<const Room&>(room), id));
}

// The last position of the room a member may see: everything while joined,
// up to the leave after leaving; 0 for strangers and invitees.
uint64_t visibleUntil(const ChatArea& ch, const Room& room, const std::string& uid) {
  auto it = room.members.find(uid);
  if (it == room.members.end()) return 0;
  // The whole stream's position, not the room's last event: every event of the room lies at or
  // below it.
  if (it->second.state == "join") return ch.pos;
  if (it->second.state == "leave") return it->second.pos;
  return 0;
}

// ---- sync ------------------------------------------------------------------

struct SyncFilter {
  size_t timelineLimit = 10;
};

// Takes only room.timeline.limit from an inline JSON filter. Anything missing or of the wrong type
// keeps the default of 10 rather than failing the sync. The limit is held to 1 to 500, so 0
// becomes 1 and 9999 becomes 500.
SyncFilter parseFilter(const std::string& f) {
  SyncFilter out;
  if (f.empty() || f[0] != '{') return out;  // a stored filter id: defaults
  auto [j, err] = JsonParse(f);
  if (err || !j.is_object()) return out;
  auto room = j.find("room");
  if (room == j.end() || !room->is_object()) return out;
  auto tl = room->find("timeline");
  if (tl == room->end() || !tl->is_object()) return out;
  auto lim = tl->find("limit");
  if (lim != tl->end() && lim->is_number_integer()) out.timelineLimit = size_t(std::clamp<int64_t>(lim->get<int64_t>(), 1, 500));
  return out;
}

// Collects the receipts set after since; a since of 0 gives them all. The null result for "none"
// lets buildSync tell whether the room has anything to report.
Json receiptEvent(const Room& room, uint64_t since) {
  Json content = Json::object();
  for (auto& [uid, r] : room.receipts) {
    if (r.pos <= since) continue;
    content[r.eventId]["m.read"][uid] = Json{{"ts", r.ts}};
  }
  if (content.empty()) return Json();
  return Json{{"type", "m.receipt"}, {"content", std::move(content)}};
}

int unreadFor(const Room& room, const std::string& uid) {
  // Without a receipt readPos stays 0 and every message by others counts. A fresh account thus has
  // three unread in the demo room and two in its direct room, where its own message is left out.
  uint64_t readPos = 0;
  auto r = room.receipts.find(uid);
  if (r != room.receipts.end()) {
    if (auto* e = findEvent(room, r->second.eventId)) readPos = e->pos;
  }
  int n = 0;
  // Redacted messages drop out of the count, because pruned leaves them with empty content.
  for (auto& e : room.events)
    if (e.pos > readPos && e.ev["type"] == "m.room.message" && e.ev["sender"] != uid &&
        !e.ev["content"].empty())
      n++;
  return n;
}

// The sync answer for uid since a position (nullopt: a first sync); sets
// any to whether it carries anything.
Json buildSync(const ChatArea& ch, const std::string& uid, std::optional<uint64_t> since, const SyncFilter& f,
               bool& any) {
  // Walks the rooms in creation order and sorts each into join, invite or leave by the user's
  // current membership. from and until bound the events to send as (from, until]. Rooms with no
  // news are left out, which keeps any false and lets doSync go on waiting.
  any = false;
  Json join = Json::object(), invite = Json::object(), leave = Json::object();
  for (auto& id : ch.roomOrder) {
    const Room& room = ch.rooms.at(id);
    auto m = room.members.find(uid);
    if (m == room.members.end()) continue;
    const Membership& mem = m->second;
    if (mem.state == "invite") {
      // An invitation is sent once: a token at or past its position has already carried it.
      if (since && mem.pos <= *since) continue;
      Json evs = Json::array();
      // An invitee gets only enough state to show the invitation: what the room is, the invitation
      // itself and member events that people sent for themselves, such as the creator's join. No
      // messages are included.
      for (auto* e : stateAt(room, mem.pos)) {
        std::string type = e->ev["type"];
        if (type == "m.room.create" || type == "m.room.name" || type == "m.room.join_rules" ||
            (type == "m.room.member" && (e->ev["state_key"] == uid || e->ev["state_key"] == e->ev["sender"])))
          evs.push_back(stripped(*e));
      }
      invite[id] = Json{{"invite_state", Json{{"events", evs}}}};
      continue;
    }
    bool joined = mem.state == "join";
    if (!joined && (!since || mem.pos <= *since)) continue;  // left before: nothing new
    // A room joined since the token is given whole, as in a first sync.
    uint64_t from = (!since || mem.pos > *since) && joined ? 0 : *since;
    uint64_t until = joined ? ch.pos : mem.pos;
    std::vector<const Event*> tl;
    for (auto& e : room.events)
      if (e.pos > from && e.pos <= until) tl.push_back(&e);
    Json receipt = joined ? receiptEvent(room, from) : Json();
    // Only an ordinary incremental room is skipped for being empty. A receipt alone is enough to
    // send it, so read marks reach a waiting client without a new message.
    if (since && from == *since && tl.empty() && receipt.is_null()) continue;
    bool limited = tl.size() > f.timelineLimit;
    // Keeps the newest events. With a limit of 2, a token of s10 and events at 11 to 14, the
    // timeline holds 13 and 14, first is 13 and prev_batch is s12, from which doMessages pages
    // back to 12 without a gap or a repeat.
    if (limited) tl.erase(tl.begin(), tl.end() - long(f.timelineLimit));
    uint64_t first = tl.empty() ? until + 1 : tl.front()->pos;
    Json timeline = Json::array();
    for (auto* e : tl) timeline.push_back(served(*e, uid));
    // State before the timeline that the client has not seen yet.
    Json state = Json::array();
    // State that falls inside the timeline is not repeated here; clients take it from the
    // timeline. In the example above this covers positions 11 and 12, so a member event cut off by
    // the limit still arrives.
    for (auto* e : stateAt(room, first - 1))
      if (e->pos > from) state.push_back(served(*e, uid));
    Json r{{"timeline", Json{{"events", timeline}, {"limited", limited}, {"prev_batch", token(first - 1)}}},
           {"state", Json{{"events", state}}}};
    if (joined) {
      Json eph = Json::array();
      if (!receipt.is_null()) eph.push_back(receipt);
      r["ephemeral"] = Json{{"events", eph}};
      r["account_data"] = Json{{"events", Json::array()}};
      int joinedCount = 0, invited = 0;
      Json heroes = Json::array();
      for (auto& [who, ms] : room.members) {
        if (ms.state == "join") joinedCount++;
        if (ms.state == "invite") invited++;
        // Up to five other members, in order of user id. Clients name a room without a name, such
        // as a direct room, after them.
        if (who != uid && (ms.state == "join" || ms.state == "invite") && heroes.size() < 5) heroes.push_back(who);
      }
      r["summary"] = Json{{"m.heroes", heroes}, {"m.joined_member_count", joinedCount},
                          {"m.invited_member_count", invited}};
      r["unread_notifications"] = Json{{"notification_count", unreadFor(room, uid)}, {"highlight_count", 0}};
      join[id] = std::move(r);
    } else {
      leave[id] = std::move(r);
    }
    any = true;
  }
  if (!invite.empty()) any = true;
  // The token is the position of the whole stream, even when no room had news, so the next sync
  // does not look at the same changes again.
  return Json{{"next_batch", token(ch.pos)},
              {"rooms", Json{{"join", join}, {"invite", invite}, {"leave", leave}}},
              {"presence", Json{{"events", Json::array()}}},
              {"account_data", Json{{"events", Json::array()}}}};
}

// ---- the Matrix routes -----------------------------------------------------

// The user id of a valid bearer token (under st.mu), or empty.
std::string bearerUser(Sim::State& st, const Req& req, std::string& simUser) {
  std::string auth = req.Header("Authorization");
  // "Bearer " is seven characters, so a usable header has at least eight. The scheme is compared
  // without regard to case, as HTTP asks.
  if (auth.size() < 8 || !EqualFoldASCII(auth.substr(0, 7), "Bearer ")) return {};
  std::string tok(TrimSpace(std::string_view(auth).substr(7)));
  if (tok.empty()) return {};
  for (auto& [user, ca] : st.chat->accounts) {
    // Accounts that are switched off, revoked or no longer in the sim fail here. A token exists
    // only once chatAccount has made it, so a client has to fetch the configuration before it can
    // use the Matrix routes.
    if (!ca.made || !ca.enabled || ca.revoked || !st.account(user)) continue;
    if (ConstantTimeEqual(ca.token, tok)) {
      simUser = user;
      return userId(*st.chat, user);
    }
  }
  return {};
}

// What a route handler needs for one request. It holds references, so it must not outlive matrix.
// Handlers start with lock held; doSync gives it up while waiting, and doUpload and doDownload
// release it for their large copies.
struct Ctx {
  Sim::State& st;
  Call& c;
  std::string uid;   // the caller's user id
  std::string user;  // the caller's sim account
  std::unique_lock<std::mutex>& lock;
};

// The room the caller has joined, or an error reply (null).
Room* joinedRoom(Ctx& x, const std::string& id) {
  // An unknown room answers 404 and a known one the caller is not in answers 403. Being invited is
  // not enough. On null the reply is already set.
  auto& ch = *x.st.chat;
  auto it = ch.rooms.find(id);
  if (it == ch.rooms.end()) {
    matrixError(x.c.resp, 404, "M_NOT_FOUND", "Unknown room");
    return nullptr;
  }
  auto m = it->second.members.find(x.uid);
  if (m == it->second.members.end() || m->second.state != "join") {
    matrixError(x.c.resp, 403, "M_FORBIDDEN", "User " + x.uid + " not in room " + id);
    return nullptr;
  }
  return &it->second;
}

void doSync(Ctx& x) {
  auto& ch = *x.st.chat;
  Req& req = x.c.req;
  SyncFilter f = parseFilter(req.Query("filter"));
  // Stays empty for a first sync, which gets everything and is answered at once, whatever the
  // timeout.
  std::optional<uint64_t> since;
  if (req.HasQuery("since")) {
    uint64_t s;
    if (!parseToken(req.Query("since"), s)) return matrixError(x.c.resp, 400, "M_INVALID_PARAM", "Invalid since token");
    // A token from before a restart of the sim: start again from scratch.
    if (s <= ch.pos) since = s;
  }
  int64_t timeout = 0;
  if (req.HasQuery("timeout")) {
    std::string t = req.Query("timeout");
    char* end = nullptr;
    long long v = strtoll(t.c_str(), &end, 10);
    if (t.empty() || *end || v < 0) return matrixError(x.c.resp, 400, "M_INVALID_PARAM", "Invalid timeout");
    // The wait is capped at 120000 ms, two minutes, so one request cannot hold its thread for
    // longer.
    timeout = std::min<int64_t>(v, kMaxSyncWaitMs);
  }
  bool any = false;
  Json out = buildSync(ch, x.uid, since, f, any);
  // Long poll: with nothing to report, waits for the stream to move and builds the answer again. A
  // change in a room the user is not in wakes it too; any then stays false and the loop waits on,
  // still up to the same deadline. When time runs out the last, empty answer is sent with its
  // next_batch.
  if (since && !any && timeout > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (!any && !x.st.stopping) {
      // Noted while the lock is held. wait_until releases it in one step with going to sleep, so a
      // change cannot slip in between the build and the wait.
      uint64_t seen = ch.pos, epoch = ch.tokenEpoch;
      if (!x.st.stopCv.wait_until(x.lock, deadline,
                                  [&] { return x.st.stopping || ch.pos != seen || ch.tokenEpoch != epoch; }))
        break;
      // The token may have been rotated or revoked while waiting.
      std::string again;
      // The token is checked again only when the epoch moved. A change to another account also
      // moves it, and this request then simply goes on.
      if (ch.tokenEpoch != epoch && bearerUser(x.st, req, again) != x.uid)
        return matrixError(x.c.resp, 401, "M_UNKNOWN_TOKEN", "Access token has been revoked");
      out = buildSync(ch, x.uid, since, f, any);
    }
  }
  x.c.resp.SendJson(200, out);
}

// Reads and checks the invitations before making the room, so a refused list leaves no room
// behind. The room then gets its opening state, the topic and the invitations, each as its own
// event.
void doCreateRoom(Ctx& x) {
  Json body;
  if (!jsonBody(x.c, body)) return;
  auto& ch = *x.st.chat;
  std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
  std::vector<std::string> invites;
  if (body.contains("invite")) {
    if (!body["invite"].is_array()) return matrixError(x.c.resp, 400, "M_BAD_JSON", "invite must be a list");
    for (auto& v : body["invite"]) {
      if (!v.is_string() || !validUserId(v.get<std::string>()))
        return matrixError(x.c.resp, 400, "M_INVALID_PARAM", "Invalid user id in invite");
      invites.push_back(v.get<std::string>());
    }
  }
  bool direct = body.value("is_direct", false);
  std::string preset = body.contains("preset") && body["preset"].is_string() ? body["preset"].get<std::string>() : "";
  // A preset wins over visibility: "private_chat" with visibility "public" makes a private room.
  // visibility counts only when no preset is given.
  bool isPublic = preset == "public_chat" || (preset.empty() && body.value("visibility", std::string()) == "public");
  Room& room = newRoom(x.st, x.uid, name, isPublic);
  std::string empty;
  if (body.contains("topic") && body["topic"].is_string())
    addEvent(x.st, room, "m.room.topic", x.uid, Json{{"topic", body["topic"]}}, &empty);
  for (auto& who : invites) {
    // The creator has already joined; an invitation would set that membership back to "invite".
    if (who == x.uid) continue;
    setMember(x.st, room, who, "invite", x.uid, 0, direct);
    // The demo colleagues take every invitation at once.
    if (isBot(ch, who)) setMember(x.st, room, who, "join", who);
  }
  x.c.resp.SendJson(200, Json{{"room_id", room.id}});
}

// A user may join when invited or when the join rule is "public". Someone who left a private room
// therefore needs a new invitation. Joining twice answers the same without adding an event, so a
// repeat does not wake other syncs.
void doJoin(Ctx& x, const std::string& id) {
  auto& ch = *x.st.chat;
  auto it = ch.rooms.find(id);
  if (it == ch.rooms.end()) return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Unknown room");
  Room& room = it->second;
  auto m = room.members.find(x.uid);
  if (m != room.members.end() && m->second.state == "join")
    return x.c.resp.SendJson(200, Json{{"room_id", id}});
  bool invited = m != room.members.end() && m->second.state == "invite";
  bool isPublic = false;
  // stateAt gives the current join rule rather than the first one in the history.
  for (auto* e : stateAt(room, ch.pos))
    if (e->ev["type"] == "m.room.join_rules") isPublic = e->ev["content"].value("join_rule", std::string()) == "public";
  if (!invited && !isPublic) return matrixError(x.c.resp, 403, "M_FORBIDDEN", "You are not invited to this room.");
  setMember(x.st, room, x.uid, "join", x.uid);
  x.c.resp.SendJson(200, Json{{"room_id", id}});
}

// A request repeated with the same transaction gets the first answer.
std::string* txnSlot(Ctx& x) { return &x.st.chat->txns[x.user + " " + x.c.req.rel]; }

// The path holds the room, type and transaction id, so the slot differs for each combination. An
// empty slot means not sent yet, and a bad body leaves it empty, so the client can retry with the
// same id. The pointer stays valid across addEvent because txns is a std::map.
void doSend(Ctx& x, const std::string& id, const std::string& type, const std::string& txn) {
  Room* room = joinedRoom(x, id);
  if (!room) return;
  std::string* prior = txnSlot(x);
  if (!prior->empty()) return x.c.resp.SendJson(200, Json{{"event_id", *prior}});
  Json content;
  if (!jsonBody(x.c, content)) return;
  Event& e = addEvent(x.st, *room, type, x.uid, std::move(content));
  // Set after the event is in the stream, yet no sync sees it half done, since the lock is still
  // held. The id comes back to the sender in "unsigned", where the client matches it to its local
  // copy of the message.
  e.txnSender = x.uid;
  e.txnId = txn;
  *prior = e.ev["event_id"].get<std::string>();
  x.c.resp.SendJson(200, Json{{"event_id", *prior}});
}

// What a redaction leaves of an event's content.
Json pruned(const Json& ev) {
  // Keeps the fields that membership, access and power levels rest on and drops the rest. A
  // message keeps nothing, and the empty object is what unreadFor takes as redacted. Only the
  // event's content changes: room.members is not touched.
  std::string type = ev["type"];
  const Json& c = ev["content"];
  Json out = Json::object();
  auto keep = [&](const char* k) {
    if (c.contains(k)) out[k] = c[k];
  };
  if (type == "m.room.member") keep("membership");
  if (type == "m.room.create") out = c;
  if (type == "m.room.join_rules") keep("join_rule");
  if (type == "m.room.history_visibility") keep("history_visibility");
  if (type == "m.room.power_levels")
    for (auto k : {"ban", "events", "events_default", "kick", "redact", "state_default", "users", "users_default"})
      keep(k);
  return out;
}

// Adds a redaction event and empties the target in place. The target keeps its old position, so a
// client that already has it learns of the change from the new event; one that fetches it later
// gets the emptied form with redacted_because.
void doRedact(Ctx& x, const std::string& id, const std::string& eventId, const std::string& txn) {
  Room* room = joinedRoom(x, id);
  if (!room) return;
  std::string* prior = txnSlot(x);
  if (!prior->empty()) return x.c.resp.SendJson(200, Json{{"event_id", *prior}});
  Json body;
  if (!jsonBody(x.c, body)) return;
  Event* target = findEvent(*room, eventId);
  if (!target) return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Event not found");
  std::string creator;
  for (auto& e : room->events)
    if (e.ev["type"] == "m.room.create") creator = e.ev["sender"];
  // Users may redact their own events, and the room's creator may redact any.
  if (target->ev["sender"] != x.uid && creator != x.uid)
    return matrixError(x.c.resp, 403, "M_FORBIDDEN", "You cannot redact events of other users");
  Json content = Json::object();
  if (body.contains("reason") && body["reason"].is_string()) content["reason"] = body["reason"];
  content["redacts"] = eventId;
  // Taken before addEvent, which may move the vector's storage and leave target dangling. The
  // index stays right because events are only appended.
  size_t index = size_t(target - room->events.data());
  Event& red = addEvent(x.st, *room, "m.room.redaction", x.uid, content);
  // The id stands both in the content and at the top level: Matrix room versions before 11 read it
  // at the top level, later ones in the content.
  red.ev["redacts"] = eventId;
  red.txnSender = x.uid;
  red.txnId = txn;
  // addEvent may have moved the events: find the target by its place.
  Event& t = room->events[index];
  t.ev["content"] = pruned(t.ev);
  t.redactedBecause = red.ev;
  *prior = red.ev["event_id"].get<std::string>();
  x.c.resp.SendJson(200, Json{{"event_id", *prior}});
}

void doReadMarkers(Ctx& x, const std::string& id) {
  Room* room = joinedRoom(x, id);
  if (!room) return;
  Json body;
  if (!jsonBody(x.c, body)) return;
  // All markers are checked before one is stored, so a request with one bad event id changes
  // nothing.
  for (auto k : {"m.fully_read", "m.read", "m.read.private"}) {
    if (!body.contains(k)) continue;
    if (!body[k].is_string() || !findEvent(*room, body[k].get<std::string>()))
      return matrixError(x.c.resp, 400, "M_INVALID_PARAM", Format("%s names no event of the room", k));
  }
  if (body.contains("m.fully_read")) room->fullyRead[x.uid] = body["m.fully_read"];
  if (body.contains("m.read")) {
    std::string ev = body["m.read"];
    auto& r = room->receipts[x.uid];
    // A repeat for the same event is ignored. A new receipt takes a stream position of its own,
    // which wakes waiting syncs and lets receiptEvent send it to the room's members.
    if (r.eventId != ev) r = Receipt{ev, nowMs(), advance(x.st)};
  }
  x.c.resp.SendJson(200, Json::object());
}

// Serves both leaving a joined room and turning down an invitation; only a user with no
// membership, or one who has already left, gets 403. The record stays with state "leave", so the
// next sync can report it.
void doLeave(Ctx& x, const std::string& id) {
  auto& ch = *x.st.chat;
  auto it = ch.rooms.find(id);
  if (it == ch.rooms.end()) return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Unknown room");
  auto m = it->second.members.find(x.uid);
  if (m == it->second.members.end() || m->second.state == "leave")
    return matrixError(x.c.resp, 403, "M_FORBIDDEN", "User " + x.uid + " not in room " + id);
  setMember(x.st, it->second, x.uid, "leave", x.uid);
  x.c.resp.SendJson(200, Json::object());
}

// Allowed only after leaving. Dropping the membership record makes visibleUntil return 0 and
// buildSync pass over the room, so its old history is closed to the user. Forgetting again, or a
// room the user was never in, answers 200.
void doForget(Ctx& x, const std::string& id) {
  auto& ch = *x.st.chat;
  auto it = ch.rooms.find(id);
  if (it == ch.rooms.end()) return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Unknown room");
  auto m = it->second.members.find(x.uid);
  if (m != it->second.members.end() && m->second.state != "leave")
    return matrixError(x.c.resp, 400, "M_UNKNOWN", "User " + x.uid + " is in room " + id);
  if (m != it->second.members.end()) it->second.members.erase(m);
  x.c.resp.SendJson(200, Json::object());
}

// Pages through the history the caller may see, newest first for "b" and oldest first for "f".
// from is inclusive going back and exclusive going forward, so a page's end token can be passed
// straight in as the next from.
void doMessages(Ctx& x, const std::string& id) {
  auto& ch = *x.st.chat;
  Req& req = x.c.req;
  auto it = ch.rooms.find(id);
  if (it == ch.rooms.end()) return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Unknown room");
  const Room& room = it->second;
  uint64_t until = visibleUntil(ch, room, x.uid);
  if (until == 0) return matrixError(x.c.resp, 403, "M_FORBIDDEN", "User " + x.uid + " not in room " + id);
  std::string dir = req.HasQuery("dir") ? req.Query("dir") : "b";
  if (dir != "b" && dir != "f") return matrixError(x.c.resp, 400, "M_INVALID_PARAM", "dir must be b or f");
  size_t limit = 10;
  if (req.HasQuery("limit")) {
    std::string l = req.Query("limit");
    char* end = nullptr;
    long long v = strtoll(l.c_str(), &end, 10);
    if (l.empty() || *end || v < 0) return matrixError(x.c.resp, 400, "M_INVALID_PARAM", "Invalid limit");
    // Default 10, at most 1000. A limit of 0 gives an empty page whose end token is the starting
    // point, or no end when nothing lies beyond it.
    limit = size_t(std::min<long long>(v, 1000));
  }
  uint64_t from = dir == "b" ? until : 0;
  if (req.HasQuery("from")) {
    if (!parseToken(req.Query("from"), from))
      return matrixError(x.c.resp, 400, "M_INVALID_PARAM", "Invalid from token");
  }
  Json chunk = Json::array();
  std::set<std::string> senders;
  std::optional<uint64_t> end;
  if (dir == "b") {
    // A token past the leave is cut back, so a former member cannot read what came later.
    uint64_t top = std::min(from, until);
    std::vector<const Event*> pick;
    for (auto e = room.events.rbegin(); e != room.events.rend(); ++e) {
      if (e->pos > top) continue;
      if (pick.size() == limit) {
        // Set only when another event is known to follow. With events at 3, 5, 8 and 9 and a limit
        // of 2, the first page holds 9 and 8 and ends at s7; the second holds 5 and 3 and has no
        // end, which tells the client to stop.
        end = pick.empty() ? top : pick.back()->pos - 1;
        break;
      }
      pick.push_back(&*e);
    }
    for (auto* e : pick) {
      chunk.push_back(served(*e, x.uid));
      senders.insert(e->ev["sender"]);
    }
  } else {
    std::vector<const Event*> pick;
    for (auto& e : room.events) {
      if (e.pos <= from || e.pos > until) continue;
      if (pick.size() == limit) {
        // Going forward the token is the last event's own position, as the next page starts after
        // it: with the same events, 3 and 5 end at s5.
        end = pick.empty() ? from : pick.back()->pos;
        break;
      }
      pick.push_back(&e);
    }
    for (auto* e : pick) {
      chunk.push_back(served(*e, x.uid));
      senders.insert(e->ev["sender"]);
    }
  }
  // Members of the senders, for clients that load members lazily.
  Json state = Json::array();
  // Taken at until, not at the page's own place, so old messages show the senders' latest visible
  // member data.
  for (auto* e : stateAt(room, until))
    if (e->ev["type"] == "m.room.member" && senders.count(e->ev["state_key"])) state.push_back(served(*e, x.uid));
  Json out{{"chunk", chunk}, {"start", token(from)}};
  if (end) out["end"] = token(*end);
  out["state"] = state;
  x.c.resp.SendJson(200, out);
}

void doEvent(Ctx& x, const std::string& id, const std::string& eventId) {
  auto& ch = *x.st.chat;
  auto it = ch.rooms.find(id);
  if (it == ch.rooms.end()) return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Unknown room");
  uint64_t until = visibleUntil(ch, it->second, x.uid);
  if (until == 0) return matrixError(x.c.resp, 403, "M_FORBIDDEN", "User " + x.uid + " not in room " + id);
  const Event* e = findEvent(it->second, eventId);
  // An event after the caller's leave answers like an unknown id, so the reply does not reveal
  // that it exists.
  if (!e || e->pos > until) return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Event not found");
  x.c.resp.SendJson(200, served(*e, x.uid));
}

void doUpload(Ctx& x) {
  // Read once under the lock, so changing the limit during an upload does not affect this one.
  size_t limit = x.st.chat->maxUpload;
  auto tooLarge = [&] {
    matrixError(x.c.resp, 413, "M_TOO_LARGE", Format("Upload larger than %zu bytes", limit));
  };
  // A declared size over the limit is refused before the body is sent.
  std::string declared = x.c.req.Header("Content-Length");
  // Only an early way out: a missing or low Content-Length passes, and the count in the loop
  // decides. A body of exactly limit bytes is accepted.
  if (!declared.empty() && strtoull(declared.c_str(), nullptr, 10) > limit) return tooLarge();
  // The body arrives without the lock: other requests go on meanwhile.
  x.lock.unlock();
  std::string data;
  std::vector<char> chunk(64 << 10);
  for (;;) {
    auto [n, err] = x.c.req.ReadBody(chunk.data(), chunk.size());
    if (err) {
      x.lock.lock();
      return matrixError(x.c.resp, 400, "M_UNKNOWN", "Upload cut short");
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past limit.
    if (data.size() + n > limit) {
      x.lock.lock();
      return tooLarge();
    }
    data.append(chunk.data(), n);
  }
  // Retaken before the shared media map is touched. Nothing is stored until the whole body has
  // arrived, so a broken upload leaves no entry.
  x.lock.lock();
  auto& ch = *x.st.chat;
  Media m;
  m.contentType = x.c.req.Header("Content-Type");
  if (m.contentType.empty()) m.contentType = "application/octet-stream";
  m.filename = x.c.req.Query("filename");
  m.data = std::make_shared<const std::string>(std::move(data));
  std::string id = RandomToken(18);
  ch.media[id] = std::move(m);
  x.c.resp.SendJson(200, Json{{"content_uri", "mxc://" + ch.server + "/" + id}});
}

// A file name for Content-Disposition: quoted when plain, else RFC 5987.
std::string disposition(const Media& m) {
  // Images, video, audio and plain text may open in the page; other types are sent as attachments,
  // which browsers save instead of showing.
  const std::string& ct = m.contentType;
  bool inlineSafe = ct.rfind("image/", 0) == 0 || ct.rfind("video/", 0) == 0 || ct.rfind("audio/", 0) == 0 ||
                    ct.rfind("text/plain", 0) == 0;
  std::string d = inlineSafe ? "inline" : "attachment";
  if (m.filename.empty()) return d;
  // A quote or backslash would break the quoted form, and control or non-ASCII bytes do not belong
  // in it; such names take the encoded form.
  bool plain = std::all_of(m.filename.begin(), m.filename.end(), [](unsigned char ch) {
    return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\';
  });
  if (plain) return d + "; filename=\"" + m.filename + "\"";
  return d + "; filename*=utf-8''" + QueryEscape(m.filename);
}

void doDownload(Ctx& x, const std::string& server, const std::string& mediaId) {
  auto& ch = *x.st.chat;
  auto it = ch.media.find(mediaId);
  if (server != ch.server || it == ch.media.end())
    return matrixError(x.c.resp, 404, "M_NOT_FOUND", "Not found");
  // The copy shares the bytes through its shared_ptr, so they stay alive and unchanged after the
  // lock is released.
  Media m = it->second;
  x.lock.unlock();  // the copy of a large file needs no lock
  Resp& r = x.c.resp;
  r.status = 200;
  r.SetHeader("Content-Type", m.contentType);
  r.SetHeader("Content-Disposition", disposition(m));
  r.SetHeader("Cache-Control", "private, max-age=86400");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("Content-Security-Policy", "sandbox; default-src 'none'; script-src 'none'; plugin-types application/pdf; style-src 'unsafe-inline'; media-src 'self'; object-src 'self';");
  r.body = *m.data;
}

// A pusher is identified by app_id together with pushkey. Setting one replaces the entry with the
// same pair, and a null kind only removes it. The list is built aside and stored at the end, so a
// refused request leaves it as it was.
void doPusherSet(Ctx& x, ChatAccount& ca) {
  Json body;
  if (!jsonBody(x.c, body)) return;
  // body is not const, so reading a missing key adds a null, which fails is_string. kind needs its
  // own contains check, because there null is a valid value.
  if (!body.contains("kind") || !body["app_id"].is_string() || !body["pushkey"].is_string() ||
      !(body["kind"].is_null() || body["kind"].is_string()))
    return matrixError(x.c.resp, 400, "M_MISSING_PARAM", "kind, app_id and pushkey are required");
  auto same = [&](const Json& p) { return p["app_id"] == body["app_id"] && p["pushkey"] == body["pushkey"]; };
  Json kept = Json::array();
  for (auto& p : ca.pushers)
    if (!same(p)) kept.push_back(p);
  if (!body["kind"].is_null()) {
    if (!body.contains("data") || !body["data"].is_object())
      return matrixError(x.c.resp, 400, "M_MISSING_PARAM", "data is required");
    Json p = body;
    p.erase("append");
    kept.push_back(std::move(p));
  }
  ca.pushers = std::move(kept);
  x.c.resp.SendJson(200, Json::object());
}

// Entry point for everything below /chat/. It takes st.mu, finds the caller by token, and picks a
// handler from the path segments. The token is checked before the path, so an unknown route
// without a token answers 401, not 404.
void matrix(Call& c) {
  Sim::State& st = c.st;
  std::unique_lock lock(st.mu);
  std::string user;
  std::string uid = bearerUser(st, c.req, user);
  if (uid.empty()) {
    bool missing = c.req.Header("Authorization").empty();
    lock.unlock();
    return matrixError(c.resp, 401, missing ? "M_MISSING_TOKEN" : "M_UNKNOWN_TOKEN",
                       missing ? "Missing access token" : "Invalid access token passed.");
  }
  ChatAccount& ca = st.chat->accounts[user];
  Ctx x{st, c, uid, user, lock};
  const std::string& m = c.req.method;
  // rel is "/chat/_matrix/...".
  auto s = split(std::string_view(c.req.rel).substr(1));
  // For "/chat/_matrix/client/v3/rooms/R/send/T/X" there are nine segments: s[5] is the room R,
  // s[7] the type T and s[8] the transaction X. The handlers' arguments below rest on these
  // places.
  size_t n = s.size();
  auto is = [&](std::initializer_list<const char*> lits) {
    // Literal segments; "" stands for a parameter.
    if (lits.size() != n) return false;
    size_t i = 0;
    for (auto l : lits) {
      if (*l && s[i] != l) return false;
      if (!*l && s[i].empty()) return false;
      i++;
    }
    return true;
  };
  auto want = [&](const char* method) {
    // HEAD is let through where GET is. On false the 405 reply, with its Allow header, is already
    // set.
    if (m == method || (std::string(method) == "GET" && m == "HEAD")) return true;
    c.resp.SetHeader("Allow", method);
    unrecognized(c.resp, 405);
    return false;
  };
  if (is({"chat", "_matrix", "client", "v3", "sync"})) {
    if (want("GET")) doSync(x);
  } else if (is({"chat", "_matrix", "client", "v3", "createRoom"})) {
    if (want("POST")) doCreateRoom(x);
  } else if (is({"chat", "_matrix", "client", "v3", "join", ""})) {
    if (want("POST")) doJoin(x, s[5]);
  } else if (is({"chat", "_matrix", "client", "v3", "rooms", "", "send", "", ""})) {
    if (want("PUT")) doSend(x, s[5], s[7], s[8]);
  } else if (is({"chat", "_matrix", "client", "v3", "rooms", "", "read_markers"})) {
    if (want("POST")) doReadMarkers(x, s[5]);
  } else if (is({"chat", "_matrix", "client", "v3", "rooms", "", "leave"})) {
    if (want("POST")) doLeave(x, s[5]);
  } else if (is({"chat", "_matrix", "client", "v3", "rooms", "", "forget"})) {
    if (want("POST")) doForget(x, s[5]);
  } else if (is({"chat", "_matrix", "client", "v3", "rooms", "", "messages"})) {
    if (want("GET")) doMessages(x, s[5]);
  } else if (is({"chat", "_matrix", "client", "v3", "rooms", "", "redact", "", ""})) {
    if (want("PUT")) doRedact(x, s[5], s[7], s[8]);
  } else if (is({"chat", "_matrix", "client", "v3", "rooms", "", "event", ""})) {
    if (want("GET")) doEvent(x, s[5], s[7]);
  } else if (is({"chat", "_matrix", "client", "v1", "media", "download", "", ""}) ||
             is({"chat", "_matrix", "client", "v1", "media", "download", "", "", ""}) ||
             is({"chat", "_matrix", "client", "v1", "media", "thumbnail", "", ""})) {
    // Thumbnails are the original: the page scales them itself.
    if (want("GET")) doDownload(x, s[6], s[7]);
  } else if (is({"chat", "_matrix", "media", "v3", "upload"})) {
    if (want("POST")) doUpload(x);
  } else if (is({"chat", "_matrix", "client", "v3", "pushers", "set"})) {
    if (want("POST")) doPusherSet(x, ca);
  } else if (is({"chat", "_matrix", "client", "v3", "pushers"})) {
    if (want("GET")) c.resp.SendJson(200, Json{{"pushers", ca.pushers}});
  } else {
    unrecognized(c.resp);
  }
}

// ---- configuration ---------------------------------------------------------

Json configFor(Sim::State& st, const std::string& user, const ChatAccount& ca) {
  // Builds what the client needs to reach the homeserver. The directory lists the other sim
  // accounts and the two demo colleagues, who have no sim account and are added by hand.
  // maxAttachmentBytes is the limit doUpload applies.
  auto& ch = *st.chat;
  std::string uid = userId(ch, user);
  Json dir = Json::array();
  for (auto& [key, a] : st.accounts) {
    std::string other = userId(ch, key);
    if (other != uid) dir.push_back(Json{{"userId", other}, {"displayName", a.displayName}});
  }
  for (auto bot : {"anna", "marco"}) {
    std::string other = "@" + std::string(bot) + ":" + ch.server;
    dir.push_back(Json{{"userId", other}, {"displayName", displayName(ch, other)}});
  }
  Account* a = st.account(user);
  return Json{{"configured", true},
              {"userId", uid},
              {"displayName", a ? a->displayName : uid},
              {"homeserver", st.baseURL + "/chat"},
              {"deviceId", ca.deviceId},
              {"directory", dir},
              {"maxAttachmentBytes", ch.maxUpload},
              {"accessToken", ca.token}};
}

void config(Call& c) {
  Sim::State& st = c.st;
  std::lock_guard lock(st.mu);
  auto& ch = *st.chat;
  // Counted before the account is looked up, so requests answered with 404 are included.
  if (c.req.method == "GET" || c.req.method == "HEAD") ch.configRequests++;
  ChatAccount* ca = chatAccount(st, c.user);
  if (!ca || !ca->enabled) return c.resp.SendError(404, "notFound");
  if (c.req.method == "POST") {
    auto [j, err] = JsonParse(c.req.body);
    if (err || !j.is_object()) return c.resp.SendError(400, "badRequest");
    // Dropped before storing and echoing, so a token sent back by the client ends up neither in
    // ChatConfigPosts nor in the reply.
    j.erase("accessToken");
    ca->posts.push_back(j);
    return c.resp.SendJson(200, j);
  }
  c.resp.SendJson(200, configFor(st, c.user, *ca));
}

}  // namespace

// Has to run before the other chat functions, as they use st.chat without checking it. The server
// name is set before makeDemo because it becomes part of every id made there.
void AddChatRoutes(Sim::State& st) {
  st.chat = std::make_shared<ChatArea>();
  std::string host = st.opts.host;
  // Room and user ids carry the server name, which may not hold brackets.
  st.chat->server = host.find(':') != std::string::npos ? "localhost" : host;
  {
    std::lock_guard lock(st.mu);
    makeDemo(st);
  }
  st.routes.push_back({"GET,POST", "/api/system/chat/config", false, Guard::Session, config});
  // The Matrix routes carry no session guard, because matrix checks the bearer token itself; it
  // also checks the method for each path.
  st.routes.push_back({"", "/chat/", true, Guard::None, matrix});
  // Uploads stream in, so one over the limit is refused without holding it.
  st.routes.push_back({"", "/chat/_matrix/media/v3/upload", false, Guard::None, matrix, true});
}

// ---- Sim switches ----------------------------------------------------------

std::string Sim::ChatServerName() const { return st_->chat->server; }

// Takes no lock: it reads only the server name, which stays as AddChatRoutes set it.
std::string Sim::ChatUserId(const std::string& user) const { return userId(*st_->chat, user); }

// Switching off makes the configuration answer 404 and the token fail. The epoch moves so that
// waiting syncs check their token now instead of at their next request. The token itself is kept
// and works again once chat is switched back on.
void Sim::SetChatEnabled(const std::string& user, bool enabled) {
  std::lock_guard lock(st_->mu);
  if (auto* ca = chatAccount(*st_, user)) ca->enabled = enabled;
  st_->chat->tokenEpoch++;
  st_->stopCv.notify_all();
}

// Makes the account's chat data when needed, so it gives a token even before the client's first
// request. Empty when the sim has no such account.
std::string Sim::ChatToken(const std::string& user) {
  std::lock_guard lock(st_->mu);
  auto* ca = chatAccount(*st_, user);
  return ca ? ca->token : "";
}

// The old token stops working at once, as bearerUser knows only the current one. Syncs waiting
// with it end with 401, and the client has to fetch the configuration again. This also lifts a
// revocation.
std::string Sim::RotateChatToken(const std::string& user) {
  std::lock_guard lock(st_->mu);
  auto* ca = chatAccount(*st_, user);
  if (!ca) return "";
  ca->token = "syt_" + RandomToken(24);
  ca->revoked = false;
  st_->chat->tokenEpoch++;
  st_->stopCv.notify_all();
  return ca->token;
}

// The token stays in the account and in the configuration, but is refused until RotateChatToken
// makes a new one.
void Sim::RevokeChatToken(const std::string& user) {
  std::lock_guard lock(st_->mu);
  if (auto* ca = chatAccount(*st_, user)) ca->revoked = true;
  st_->chat->tokenEpoch++;
  st_->stopCv.notify_all();
}

int Sim::ChatConfigRequests() const {
  std::lock_guard lock(st_->mu);
  return st_->chat->configRequests;
}

Json Sim::ChatConfigPosts(const std::string& user) const {
  std::lock_guard lock(st_->mu);
  // Looked up with find instead of chatAccount, so asking does not create chat data; an account
  // not used yet gives an empty list.
  auto it = st_->chat->accounts.find(LowerUser(user));
  return it == st_->chat->accounts.end() ? Json::array() : it->second.posts;
}

Json Sim::ChatPushers(const std::string& user) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->chat->accounts.find(LowerUser(user));
  return it == st_->chat->accounts.end() ? Json::array() : it->second.pushers;
}

std::vector<std::string> Sim::ChatRooms(const std::string& user) {
  std::lock_guard lock(st_->mu);
  std::vector<std::string> out;
  // Makes the account on first use, so a fresh one already lists the demo room and its direct
  // room, in creation order.
  if (!chatAccount(*st_, user)) return out;
  std::string uid = userId(*st_->chat, user);
  for (auto& id : st_->chat->roomOrder) {
    auto& room = st_->chat->rooms[id];
    auto m = room.members.find(uid);
    if (m != room.members.end() && m->second.state == "join") out.push_back(id);
  }
  return out;
}

// Posts as any user, without a token. A sender starting with "@" is taken as a full user id,
// another name is turned into one. A sender not in the room is joined first, whatever the join
// rule, and the new event wakes waiting syncs.
Result<std::string> Sim::PostChatMessage(const std::string& roomId, const std::string& sender,
                                         const std::string& text) {
  std::lock_guard lock(st_->mu);
  auto& ch = *st_->chat;
  auto it = ch.rooms.find(roomId);
  if (it == ch.rooms.end()) return Errorf("no room %s", roomId.c_str());
  std::string uid = sender.rfind('@', 0) == 0 ? sender : userId(ch, sender);
  auto m = it->second.members.find(uid);
  if (m == it->second.members.end() || m->second.state != "join") setMember(*st_, it->second, uid, "join", uid);
  return addText(*st_, it->second, uid, text).ev["event_id"].get<std::string>();
}

void Sim::SetChatMaxUpload(size_t bytes) {
  std::lock_guard lock(st_->mu);
  // Applies to uploads that start afterwards and to the limit given in later configuration
  // replies.
  st_->chat->maxUpload = bytes;
}

}  // namespace quelt::corvelsim
