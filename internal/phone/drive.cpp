// The appliance's files API as the shared folders use it: listings, stats,
// block digests, ranged downloads, conditional uploads and patches, and the
// folder operations. Refusals become fixed errors the callers test by
// identity.
#include "internal/phone/drive.h"
#include "internal/phone/internal.h"

#include <charconv>

namespace quelt::phone {

// Turns calls for shared folders into HTTP requests under /api/files and turns the answers into
// entries, versions, open streams or fixed errors. Every public operation builds its query or JSON
// body and ends up in driveDo, directly for downloads and digests, otherwise through readObject,
// upload or op. An answer holds an open connection and a running time limit, so each path either
// closes it or hands it to the caller, who must. Refusals pass through parseFailure and then
// mapFailure, whose order of checks decides the error. A DriveVersion obtained from one call
// serves as the precondition of a later read or write.
const Error ErrDriveDenied = Error::New("the appliance refused access to this file");
const Error ErrDriveNotFound = Error::New("this file is not on the share");
const Error ErrDriveExists = Error::New("something with that name is already there");
const Error ErrDriveNotEmpty = Error::New("this folder is not empty");
const Error ErrDriveNoSpace = Error::New("the share is full");
const Error ErrDriveConflict = Error::New("this file changed on the appliance since it was read");
const Error ErrDriveBusy = Error::New("the file is open elsewhere and cannot be replaced now");
const Error ErrDriveUnavailable = Error::New("shared folders are not available for this account");
const Error ErrDriveNoRanges = Error::New("the appliance does not serve byte ranges on downloads");
const Error ErrDriveNoBlocks = Error::New("the appliance does not describe files block by block");
const Error ErrDrivePatchRefused = Error::New("the appliance refused this patch");

// Uses the same seven keys decodeEntry reads, so an entry written here can be read back; a renamed
// key has to change in both.
Json DriveEntry::ToJson() const {
  Json j = Json::object();
  j["name"] = Name;
  j["kind"] = Kind;
  j["size"] = Size;
  j["mtime"] = MTime;
  j["readOnly"] = ReadOnly;
  j["stat"] = Stat;
  j["version"] = Version;
  return j;
}

// Keeps the fixed conflict text and attaches the detail even when current is empty, so
// DriveConflictCurrent finds it either way.
Error DriveConflict(std::optional<DriveVersion> current) {
  return Error::WrapWithDetail(ErrDriveConflict, ErrDriveConflict.message(), DriveConflictDetail{std::move(current)});
}

// The detail is looked for first because only it holds a version. A bare ErrDriveConflict still
// counts as a conflict, which is why the flag is returned apart from the optional: {none, true}
// and {none, false} mean different things.
std::pair<std::optional<DriveVersion>, bool> DriveConflictCurrent(const Error& err) {
  if (const auto* d = As<DriveConflictDetail>(err)) return {d->Current, true};
  if (Is(err, ErrDriveConflict)) return {std::nullopt, true};
  return {std::nullopt, false};
}

std::string DriveRangeHeader(int64_t offset, int64_t length) {
  // An empty result makes Read send no Range header, and Read then accepts a plain 200.
  if (offset <= 0 && length < 0) return {};
  // A negative offset counts as the start of the file; the length is not shortened to match.
  long long start = offset < 0 ? 0 : offset;
  if (length < 0) return Format("bytes=%lld-", start);
  // A byte range names its last byte inclusively and so cannot express zero bytes; the single byte
  // at start is asked for instead.
  if (length == 0) return Format("bytes=%lld-%lld", start, start);
  // The last position is inclusive, hence the minus one: offset 100 and length 50 give
  // bytes=100-149.
  long long last = 0;
  // A range past what the offsets can name simply runs to the end.
  if (__builtin_add_overflow(start, static_cast<long long>(length) - 1, &last)) return Format("bytes=%lld-", start);
  return Format("bytes=%lld-%lld", start, last);
}

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kHashesTimeout = std::chrono::seconds(600);
// Covers the whole transfer, not just the wait for headers: driveDo ties the limit to the answer,
// so a download still being read after two hours is cut off.
constexpr auto kTransferTimeout = std::chrono::seconds(7200);
constexpr auto kOpTimeout = std::chrono::seconds(30);

constexpr size_t kListBody = 32 * 1024 * 1024;
constexpr size_t kHashesBody = 8 * 1024 * 1024;
constexpr size_t kWriteBody = 64 * 1024;
// Bounds how much of a refusal is read; the body only serves to pick the error.
constexpr size_t kFailureBody = 64 * 1024;

// Query pairs in the order they are added.
struct QueryList {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Returns the list itself so calls can be chained. Keys are not checked for duplicates; a key
  // added twice is sent twice.
  QueryList& add(std::string k, std::string v) {
    pairs.emplace_back(std::move(k), std::move(v));
    return *this;
  }
  // Keys and values are escaped one by one, so an & or = inside a file name cannot split a pair.
  // No pairs give an empty string, and driveDo then leaves out the question mark.
  std::string encode() const {
    std::string out;
    for (auto& [k, v] : pairs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
    return out;
  }
};

struct DriveRequest {
  std::string method = "GET";
  std::string path;  // under /api/files
  QueryList query;
  HeaderList headers;
  std::optional<std::string> body;  // sent again on a repeat
  BodyStream stream;                // sent once: never repeated
  Duration timeout{};
  // True suits requests without a body or with one held in memory. upload clears it, since its
  // stream can be read only once.
  bool repeatable = true;
};

// What a refusal body says.
struct Failure {
  int status = 0;
  std::string code;
  std::string unavailable;
  std::optional<DriveVersion> current;
};

// Gives none instead of a half-filled version when a field cannot be read, so a conflict never
// reports a state that was only partly understood.
std::optional<DriveVersion> versionOf(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  DriveVersion v;
  JsonReader r(j);
  r.Int("mtime", v.MTime).Int("size", v.Size).Str("version", v.Version);
  if (r.err()) return std::nullopt;
  return v;
}

// A body that does not parse counts as empty.
Failure parseFailure(int status, const std::string& body) {
  Failure f;
  f.status = status;
  auto [j, err] = JsonParse(body);
  if (err || !j.is_object()) return f;
  if (auto it = j.find("error"); it != j.end() && it->is_string()) f.code = it->get<std::string>();
  if (auto it = j.find("unavailable"); it != j.end() && it->is_string()) f.unavailable = it->get<std::string>();
  if (auto it = j.find("current"); it != j.end()) f.current = versionOf(*it);
  return f;
}

// Goes from the most specific statement to the least: an unavailable reason, a conflict, a known
// code, then the bare status. The order matters for shared statuses: a 409 with code "exists"
// gives ErrDriveExists, a 409 with "conflict" gives a conflict, and a 409 without a known code
// gives ErrDriveUnavailable.
Error mapFailure(const Failure& f) {
  // Wrapped, not replaced, so callers can still recognise ErrDriveUnavailable while the message
  // carries the appliance's reason.
  if (!f.unavailable.empty()) return Wrapf(ErrDriveUnavailable, "%w (%s)", f.unavailable.c_str());
  // 412 is HTTP's failed precondition, the natural answer to the conditions addPrecondition sends,
  // so it counts as a conflict even without a code.
  if (f.code == "conflict" || f.status == 412) return DriveConflict(f.current);
  static const std::pair<const char*, const Error*> codes[] = {
      {"denied", &ErrDriveDenied}, {"notFound", &ErrDriveNotFound}, {"exists", &ErrDriveExists},
      {"notEmpty", &ErrDriveNotEmpty}, {"noSpace", &ErrDriveNoSpace}, {"busy", &ErrDriveBusy},
  };
  for (auto& [code, e] : codes) {
    if (f.code == code) return *e;
  }
  // Reached with no code or an unknown one. An unknown code with 403 still gives ErrDriveDenied;
  // with 500 it falls through and is quoted in the message.
  switch (f.status) {
    case 403: return ErrDriveDenied;
    case 404: return ErrDriveNotFound;
    case 409: return ErrDriveUnavailable;
    case 423: return ErrDriveBusy;
    default: break;
  }
  if (!f.code.empty()) return Errorf("the appliance refused this file operation: %s", f.code.c_str());
  return Errorf("the appliance answered %d", f.status);
}

// Reads what a refusal says and closes the answer.
Failure readFailure(RelayStream& s) {
  // An answer without a body is read as an empty string, which leaves a Failure holding just the
  // status.
  auto [body, err] = s.Body ? s.Body->ReadAtMost(kFailureBody) : Result<std::string>(std::string());
  (void)err;  // a cut-off body simply does not parse
  (void)s.Close();
  return parseFailure(s.Status, body);
}

// Uses up the stream: it is closed afterwards and must not be read again.
Error refusal(RelayStream& s) { return mapFailure(readFailure(s)); }

// Redirects count as well as 401, because the files API is expected to answer directly and a
// redirect is taken as a lost login.
bool isRelogin(int status) { return status == 401 || (status >= 300 && status <= 399); }

Error unreadable(const Error& err) { return Wrapf(err, "the appliance's answer is unreadable: %w"); }

// The answer of a write: the new version, or none when it lacks one.
std::optional<DriveVersion> parseWrite(const std::string& body) {
  auto [j, err] = JsonParse(body);
  if (err || !j.is_object()) return std::nullopt;
  auto mt = j.find("mtime");
  auto sz = j.find("size");
  if (mt == j.end() || sz == j.end() || !mt->is_number_integer() || !sz->is_number_integer()) return std::nullopt;
  DriveVersion v;
  v.MTime = mt->get<int64_t>();
  v.Size = sz->get<int64_t>();
  if (auto it = j.find("version"); it != j.end() && it->is_string()) v.Version = it->get<std::string>();
  return v;
}

Error decodeEntry(const Json& j, DriveEntry& e) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal a file entry: want object");
  JsonReader r(j);
  r.Str("name", e.Name)
      .Str("kind", e.Kind)
      .Int("size", e.Size)
      .Int("mtime", e.MTime)
      .Bool("readOnly", e.ReadOnly)
      .Bool("stat", e.Stat)
      .Str("version", e.Version);
  return r.err();
}

// The path is the file itself for a download, but the containing folder for uploads, which add the
// file's name as a separate pair.
QueryList located(const std::string& share, const std::string& path) {
  QueryList q;
  q.add("share", share).add("path", path);
  return q;
}

// Without a base nothing is added and the request is unconditional. A version string is preferred
// and sent alone; otherwise time and size stand in, so a base with MTime 100 and Size 5 adds
// ifMtime=100 and ifSize=5.
void addPrecondition(QueryList& q, const std::optional<DriveVersion>& base) {
  if (!base) return;
  if (!base->Version.empty()) {
    q.add("ifVersion", base->Version);
    return;
  }
  q.add("ifMtime", std::to_string(base->MTime)).add("ifSize", std::to_string(base->Size));
}

// Anything other than "dir", including an empty kind, is sent as "file".
std::string kindOf(const std::string& kind) { return kind == "dir" ? "dir" : "file"; }

// Accepts a header value only if it is entirely one non-negative decimal number: " 42 " gives 42,
// while "12x", "-1", "*", an empty value and one too large for 64 bits give none.
std::optional<int64_t> headerInt(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// The complete length in "bytes first-last/total"; none when unknown ("*").
std::optional<int64_t> rangeTotal(std::string_view v) {
  auto slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return headerInt(v.substr(slash + 1));
}

}  // namespace

namespace {

// The common request of every operation: the long-request client under the
// operation's own time limit, which travels with the answer until it is
// closed. A 401 or redirect on a repeatable request logs in again and sends
// it once more.
Result<RelayStream> driveDo(Session& session, const Context& ctx, const DriveRequest& dr) {
  // Runs at most twice: the only continue needs attempt 0, so a second 401 or redirect is returned
  // as an ordinary answer and mapped by the caller.
  for (int attempt = 0;; attempt++) {
    // Fetched anew in each round, because the first round's session has been marked as logged out
    // by the time of a repeat.
    auto [c, err] = session.streamSession(ctx);
    if (err) return err;
    std::string path = "/api/files" + dr.path;
    std::string q = dr.query.encode();
    if (!q.empty()) path += "?" + q;
    HttpRequest req = ApplianceRequest(c, dr.method, path);
    for (auto& h : dr.headers) req.headers.push_back(h);
    req.headers.emplace_back("Origin", ApplianceOrigin(c));
    // A body held in memory wins over a stream and is copied, so dr still has it for a repeat. A
    // POST with neither gets an explicit empty body.
    if (dr.body) {
      req.body = *dr.body;
    } else if (dr.stream) {
      req.bodyStream = dr.stream.read;
      req.bodyLength = dr.stream.length;
    } else if (dr.method == "POST") {
      req.body = std::string();
    }
    // Each attempt gets the full time limit, still bounded by the caller's ctx.
    auto [tctx, cancel] = Context::WithTimeout(ctx, dr.timeout);
    auto [resp, derr] = c.http->Do(tctx, req);
    if (derr) {
      // No RelayStream exists yet to carry the cancel, so it has to be called here.
      cancel();
      return Wrapf(derr, "cannot reach the appliance at %s: %w", c.authority.c_str());
    }
    RelayStream out;
    out.Status = resp->status;
    // Must be read before resp is moved into Body on the next line.
    out.ContentType = HeaderValue(resp->header, "Content-Type");
    out.Body = std::move(resp);
    // Cancelling here instead would end the request while its body is still unread; the stream
    // takes the cancel along and runs it when released.
    out.release = cancel;
    if (isRelogin(out.Status)) {
      // The session is gone either way; a one-way body is not sent twice,
      // but the next operation logs in again.
      session.markLoggedOut(c.http);
      // The refused answer is closed before the repeat so its connection and timer do not linger.
      // A non-repeatable request falls through and its caller sees the 401 or redirect.
      if (dr.repeatable && attempt == 0) {
        (void)out.Close();
        continue;
      }
    }
    return out;
  }
}

// The answer's body up to limit; the stream is closed.
Result<std::string> readBody(RelayStream& s, size_t limit) {
  // Reading comes before closing, and the read error is looked at only afterwards, so the stream
  // is closed on failure too.
  auto [body, rerr] = s.Body->ReadAtMost(limit);
  (void)s.Close();
  if (rerr) return Wrapf(rerr, "cannot read the appliance's answer: %w");
  return body;
}

// A listing read (GET /read): 200 gives the answer's JSON object, anything
// else the refusal.
Result<Json> readObject(Session& session, const Context& ctx, QueryList query) {
  DriveRequest dr;
  dr.path = "/read";
  dr.query = std::move(query);
  dr.timeout = kReadTimeout;
  auto [s, err] = driveDo(session, ctx, dr);
  if (err) return err;
  if (s.Status != 200) return refusal(s);
  auto [body, rerr] = readBody(s, kListBody);
  if (rerr) return rerr;
  auto [j, perr] = JsonParse(body);
  if (perr) return unreadable(perr);
  if (!j.is_object()) return unreadable(Error::New("json: cannot unmarshal into an object"));
  return j;
}

// An upload or a patch: one attempt, the write answer on 200.
Result<std::optional<DriveVersion>> upload(Session& session, const Context& ctx, DriveRequest dr, bool patch) {
  dr.method = "POST";
  dr.path = "/upload";
  dr.timeout = kTransferTimeout;
  dr.repeatable = false;
  auto [s, err] = driveDo(session, ctx, dr);
  if (err) return err;
  if (s.Status == 200) {
    // The write has happened: an answer cut short or without a version
    // only leaves the caller without a base.
    auto [body, rerr] = s.Body->ReadAtMost(kWriteBody);
    (void)s.Close();
    // Success without a version, not an error: reporting a failure could make the caller repeat a
    // write that has already taken effect.
    if (rerr) return std::optional<DriveVersion>();
    return parseWrite(body);
  }
  Failure f = readFailure(s);
  if (patch) {
    // A 400 with a more specific code, such as "noSpace", is left to mapFailure.
    if (f.status == 400 && (f.code.empty() || f.code == "invalid")) return ErrDrivePatchRefused;
    // 415 rejects the delta's content type and 501 the feature itself, so both say that patches
    // are not supported, as opposed to this one patch being refused.
    if (f.status == 415 || f.status == 501) return ErrDriveNoBlocks;
  }
  return mapFailure(f);
}

// The JSON is held as a string, so the request can be repeated after a new login. On 200 the
// answer's body is not looked at.
Error op(Session& session, const Context& ctx, const Json& body) {
  DriveRequest dr;
  dr.method = "POST";
  dr.path = "/op";
  dr.headers.emplace_back("Content-Type", "application/json");
  dr.body = JsonDump(body);
  dr.timeout = kOpTimeout;
  auto [s, err] = driveDo(session, ctx, dr);
  if (err) return err;
  if (s.Status == 200) {
    (void)s.Close();
    return {};
  }
  return refusal(s);
}

}  // namespace

Result<std::vector<DriveShare>> Drive::Shares(const Context& ctx) {
  auto [j, err] = readObject(*session_, ctx, QueryList().add("op", "shares"));
  if (err) return err;
  std::vector<DriveShare> out;
  auto it = j.find("shares");
  // A missing or null list means no shares and is not an error; any other type that is not an
  // array makes the answer unreadable.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return unreadable(Error::New("json: cannot unmarshal field shares: want array"));
  for (auto& e : *it) {
    if (!e.is_object()) return unreadable(Error::New("json: cannot unmarshal a share: want object"));
    DriveShare s;
    JsonReader r(e);
    r.Str("name", s.Name).Str("comment", s.Comment);
    if (r.err()) return unreadable(r.err());
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::pair<std::vector<DriveEntry>, bool>> Drive::List(const Context& ctx, const std::string& share,
                                                                   const std::string& path) {
  auto [j, err] = readObject(*session_, ctx, QueryList().add("op", "list").add("share", share).add("path", path));
  if (err) return err;
  std::pair<std::vector<DriveEntry>, bool> out{{}, false};
  JsonReader r(j);
  // Read before the entries, so the flag is also reported when the list is missing or null.
  r.Bool("truncated", out.second);
  if (r.err()) return unreadable(r.err());
  auto it = j.find("entries");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return unreadable(Error::New("json: cannot unmarshal field entries: want array"));
  out.first.reserve(it->size());
  for (auto& e : *it) {
    DriveEntry entry;
    // One bad entry fails the whole listing; skipping it would make an existing file look absent.
    if (Error derr = decodeEntry(e, entry)) return unreadable(derr);
    out.first.push_back(std::move(entry));
  }
  return out;
}

Result<DriveEntry> Drive::Stat(const Context& ctx, const std::string& share, const std::string& path) {
  auto [j, err] = readObject(*session_, ctx, QueryList().add("op", "stat").add("share", share).add("path", path));
  if (err) return err;
  auto it = j.find("entry");
  // Without an entry there is nothing to go on: a zero size and time would
  // pass for a real state of the file.
  if (it == j.end() || !it->is_object()) return unreadable(Error::New("json: the answer has no entry"));
  DriveEntry e;
  JsonReader r(*it);
  r.Str("kind", e.Kind).Int("size", e.Size).Int("mtime", e.MTime).Bool("readOnly", e.ReadOnly).Str("version", e.Version);
  if (r.err()) return unreadable(r.err());
  // The name comes from the requested path, not from the answer: "docs/a.txt" gives "a.txt", and a
  // path without a slash is used whole.
  auto slash = path.rfind('/');
  e.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Set here because the reader above does not take it from the answer; the size and time were
  // asked for directly.
  e.Stat = true;
  return e;
}

// Does not use readObject because it needs a longer time limit, a smaller body limit and its own
// reading of a 400.
Result<DriveBlocks> Drive::BlockHashes(const Context& ctx, const std::string& share, const std::string& path) {
  DriveRequest dr;
  dr.path = "/read";
  dr.query.add("op", "hashes").add("share", share).add("path", path);
  dr.timeout = kHashesTimeout;
  auto [s, err] = driveDo(*session_, ctx, dr);
  if (err) return err;
  if (s.Status != 200) {
    Failure f = readFailure(s);
    // A 400 without a specific code is taken to mean that the appliance does not know the hashes
    // operation, so callers can tell this from a problem with the file.
    if (f.status == 400 && (f.code.empty() || f.code == "invalid")) return ErrDriveNoBlocks;
    return mapFailure(f);
  }
  auto [body, rerr] = readBody(s, kHashesBody);
  if (rerr) return rerr;
  DriveBlocks b;
  Error derr = JsonDecodeObject(body, [&](JsonReader& r) {
    r.Int("blockSize", b.BlockSize).Int("size", b.Size).StrList("hashes", b.Hashes);
  });
  if (derr) return unreadable(derr);
  // Without a positive block size the hashes cannot be assigned to stretches of the file, so the
  // answer counts as no description at all.
  if (b.BlockSize <= 0) return ErrDriveNoBlocks;
  return b;
}

Result<RelayStream> Drive::Read(const Context& ctx, const std::string& share, const std::string& path,
                                      int64_t offset, int64_t length, const std::optional<DriveVersion>& base) {
  DriveRequest dr;
  dr.path = "/download";
  dr.query = located(share, path);
  addPrecondition(dr.query, base);
  dr.headers.emplace_back("Accept", "*/*");
  std::string range = DriveRangeHeader(offset, length);
  if (!range.empty()) dr.headers.emplace_back("Range", range);
  dr.timeout = kTransferTimeout;
  auto [s, err] = driveDo(*session_, ctx, dr);
  if (err) return err;
  // A 200 carries the file from its first byte, so passing it on would give the caller data from
  // the wrong offset. Closing it also drops the rest of the download.
  if (s.Status == 200 && !range.empty()) {
    (void)s.Close();
    return ErrDriveNoRanges;
  }
  if (s.Status != 200 && s.Status != 206) return refusal(s);
  // An appliance that ignores the condition still says how long the file it
  // answers from is; another length is another version.
  if (base) {
    // On a 206 Content-Length covers just the range, so the full length has to come from
    // Content-Range. With a base of 1000 bytes, "bytes 100-149/1200" is a conflict; if the length
    // is missing or unknown, the read goes on.
    std::optional<int64_t> size = s.Status == 206 ? rangeTotal(HeaderValue(s.Body->header, "Content-Range"))
                                                  : headerInt(HeaderValue(s.Body->header, "Content-Length"));
    if (size && *size != base->Size) {
      (void)s.Close();
      // Only a length is known here, not a full version, so the conflict carries none.
      return DriveConflict(std::nullopt);
    }
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out. The caller
  // now owns the open stream and has to close it.
  return std::move(s);
}

Result<std::optional<DriveVersion>> Drive::Create(const Context& ctx, const std::string& share,
                                                        const std::string& folder, const std::string& name,
                                                        BodyStream body) {
  DriveRequest dr;
  dr.query = located(share, folder);
  // ifAbsent takes the place of a base: the upload is meant for a name not yet in use.
  dr.query.add("name", name).add("ifAbsent", "1");
  dr.headers.emplace_back("Content-Type", "application/octet-stream");
  dr.stream = std::move(body);
  return upload(*session_, ctx, std::move(dr), false);
}

Result<std::optional<DriveVersion>> Drive::Write(const Context& ctx, const std::string& share,
                                                       const std::string& folder, const std::string& name,
                                                       BodyStream body, const std::optional<DriveVersion>& base) {
  DriveRequest dr;
  dr.query = located(share, folder);
  dr.query.add("name", name);
  // Without a base the upload carries no condition at all, unlike Create, which sends ifAbsent.
  addPrecondition(dr.query, base);
  dr.headers.emplace_back("Content-Type", "application/octet-stream");
  dr.stream = std::move(body);
  return upload(*session_, ctx, std::move(dr), false);
}

Result<std::optional<DriveVersion>> Drive::Patch(const Context& ctx, const std::string& share,
                                                       const std::string& folder, const std::string& name,
                                                       int64_t newSize, BodyStream delta,
                                                       const std::optional<DriveVersion>& base) {
  DriveRequest dr;
  dr.query = located(share, folder);
  // size is the length of the file after the patch, not of the delta, and is separate from the
  // ifSize a base may add: growing a file from 200 to 300 bytes can send size=300 and ifSize=200.
  dr.query.add("name", name).add("patch", "1").add("size", std::to_string(newSize));
  addPrecondition(dr.query, base);
  dr.headers.emplace_back("Content-Type", "application/vnd.quelt.delta");
  dr.stream = std::move(delta);
  // The true flag lets upload turn a 400, 415 or 501 into the patch-specific errors.
  return upload(*session_, ctx, std::move(dr), true);
}

Error Drive::Mkdir(const Context& ctx, const std::string& share, const std::string& folder,
                         const std::string& name) {
  // path names the parent folder here, while in Rename and Delete it names the item itself.
  return op(*session_, ctx, Json{{"op", "mkdir"}, {"share", share}, {"path", folder}, {"name", name}});
}

Error Drive::Rename(const Context& ctx, const std::string& share, const std::string& path,
                          const std::string& newName) {
  // Only a new name is sent, without a target folder; changing folder or share goes through Move.
  return op(*session_, ctx, Json{{"op", "rename"}, {"share", share}, {"path", path}, {"name", newName}});
}

Error Drive::Delete(const Context& ctx, const std::string& share, const std::string& path,
                          const std::string& kind) {
  return op(*session_, ctx, Json{{"op", "delete"}, {"share", share}, {"path", path}, {"kind", kindOf(kind)}});
}

Error Drive::Move(const Context& ctx, const std::string& share, const std::string& path,
                        const std::string& toShare, const std::string& toPath, const std::string& kind, bool move) {
  // The operation is called "transfer" on the wire, and the move flag is passed on as given, so
  // false is sent explicitly.
  return op(*session_, ctx,
            Json{{"op", "transfer"}, {"share", share}, {"path", path}, {"toShare", toShare}, {"toPath", toPath},
                 {"kind", kindOf(kind)}, {"move", move}});
}

}  // namespace quelt::phone
