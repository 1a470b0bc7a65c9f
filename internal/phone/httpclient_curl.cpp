// The appliance HTTP client on libcurl. Each request runs on a multi handle
// taken from the client's pool and driven by the calling thread, so reading a
// body pulls the transfer forward (bounded memory) and a cancelled context
// wakes the wait at once. Connections stay with their multi handle for reuse;
// cookies live in a share object common to every request of the client.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/phone/httpclient.h"
#include "internal/phone/sigpipe.h"

namespace quelt::phone {

// A header that is missing and one sent with no value both give an empty string.
std::string HeaderValue(const HeaderList& h, std::string_view name) {
  for (auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Loops because one Read may return less than asked. With a limit of 20000 the first pass asks for
// 16384 bytes and, if they all come, the next asks for 3616. A result of exactly limit bytes does
// not show whether more was waiting.
Result<std::string> HttpResponse::ReadAtMost(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto [n, err] = Read(buf, want);
    if (err) return Result<std::string>(std::move(out), err);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// An error with status 0 means Do itself failed. An error with a status set means the headers
// arrived and the body then broke off, and the part already read is returned with it.
// passwordLogin relies on this difference.
Result<BufferedReply> DoBuffered(HttpClient& c, const Context& ctx, const HttpRequest& req, size_t limit) {
  auto [resp, err] = c.Do(ctx, req);
  if (err) return err;
  BufferedReply r;
  r.status = resp->status;
  r.header = resp->header;
  auto [body, rerr] = resp->ReadAtMost(limit);
  r.body = std::move(body);
  (void)resp->Close();
  if (rerr) return Result<BufferedReply>(std::move(r), rerr);
  return r;
}

namespace {

// Beyond this much unread body the transfer pauses until the reader catches up.
constexpr size_t kMaxBuffered = 512 * 1024;
// Multis returned beyond this number are destroyed with their connections. Four idle multis with
// up to four cached connections each keep at most sixteen.
constexpr size_t kMaxIdleMultis = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State common to a client, its With copies and their transfers. Each holds a shared_ptr to it, so
// a response may outlive the client that made it.
struct Transport {
  std::shared_ptr<Trust> trust;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<CURLM*> idle;

  // The multis go before the share, since curl refuses to free a share that is still in use. No
  // transfer can be running here, because each one holds a reference to this object.
  ~Transport() {
    SigpipeGuard g;
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }

  // The multi belongs to one transfer until giveMulti takes it back, so its use needs no lock. The
  // result is null when curl cannot create one, which Do checks.
  CURLM* takeMulti() {
    {
      std::lock_guard<std::mutex> l(poolMu);
      if (!idle.empty()) {
        // The multi returned last is taken first, as its connections are the likeliest to be still
        // open.
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 4L);
    return m;
  }

  void giveMulti(CURLM* m) {
    std::lock_guard<std::mutex> l(poolMu);
    if (idle.size() < kMaxIdleMultis) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }
};

// Shared and exclusive access take the same plain mutex, one for each kind of data, so readers of
// the jar also wait for each other.
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<Transport*>(userptr)->locks[static_cast<size_t>(data)].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* userptr) {
  static_cast<Transport*>(userptr)->locks[static_cast<size_t>(data)].unlock();
}

// Lets a context's cancellation wake the thread waiting on the multi handle.
struct Waker {
  // Held during the wakeup itself, so detach cannot return while another thread is still touching
  // the multi.
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard<std::mutex> l(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  // Once this returns, a late cancellation does nothing. Without it, the wakeup could hit a multi
  // that has been destroyed or already serves another request.
  void detach() {
    std::lock_guard<std::mutex> l(mu);
    multi = nullptr;
  }
};

class CurlResponse;

// Holds what curl may touch while a request runs. curl keeps raw pointers to this object, its
// error buffer and its body, so it must stay at one address; only the unique_ptr that owns it
// moves.
struct Transfer {
  std::shared_ptr<Transport> tr;
  Context ctx;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  std::shared_ptr<VerifySlot> slot = std::make_shared<VerifySlot>();
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::function<bool()> stopWake;
  char errbuf[CURL_ERROR_SIZE] = {0};

  int status = 0;
  HeaderList header;
  bool headersDone = false;

  std::string buf;
  // Bytes before this position were already handed to the reader. When it equals the buffer's
  // size, nothing is waiting.
  size_t bufPos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  std::string body;
  std::function<Result<size_t>(char*, size_t)> bodyStream;
  Error bodyErr;

  ~Transfer() { finish(); }

  // The order matters: cancellation is cut off first, the easy handle leaves the multi before it
  // is freed, the header list goes after the handle that points to it, and only then is the multi
  // given back. Each pointer is cleared on release, so a second call does nothing.
  void finish() {
    SigpipeGuard g;
    if (stopWake) {
      stopWake();
      stopWake = nullptr;
    }
    waker->detach();
    if (easy) {
      if (multi) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (hdrs) {
      curl_slist_free_all(hdrs);
      hdrs = nullptr;
    }
    if (multi) {
      tr->giveMulti(multi);
      multi = nullptr;
    }
  }

  // The most specific cause comes first. curl describes a refused certificate or an aborted upload
  // only in general terms, so the errors left by the verifier and the body source win over its
  // text.
  Error failure() {
    if (Error e = slot->get()) return e;
    if (bodyErr) return bodyErr;
    if (Error e = ctx.Err()) return e;
    if (errbuf[0]) return Error::New(errbuf);
    return Error::New(curl_easy_strerror(result));
  }

  // Runs the transfer until `until` holds or it ends.
  Error drive(const std::function<bool()>& until, bool wait = true) {
    // In this mode the condition is not consulted and no error is returned. If the transfer ends
    // during the step, done and result record it for the next Read.
    if (!wait) {
      performOnce();
      return {};
    }
    while (!until() && !done) {
      if (Error e = ctx.Err()) return e;
      int running = 0;
      CURLMcode mc;
      {
        SigpipeGuard g;
        mc = curl_multi_perform(multi, &running);
      }
      if (mc != CURLM_OK) return Errorf("http client: %s", curl_multi_strerror(mc));
      int queued = 0;
      // The outcome of a finished transfer comes only through this queue; the return value of
      // curl_multi_perform covers the multi as a whole.
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          done = true;
          result = m->data.result;
        }
      }
      if (until() || done) break;
      // Socket activity, curl's own timers or the Waker end the wait before the second is up. A
      // wakeup sent just before the call makes it return at once, so a cancellation between the
      // check above and this wait is not lost.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return {};
  }

  // One non-blocking step of the transfer.
  void performOnce() {
    int running = 0;
    {
      SigpipeGuard g;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // Every status line starts the list afresh, so headers of an interim 1xx answer do not mix
      // with the final ones.
      t->header.clear();
      auto sp = line.find(' ');
      // For "HTTP/2 204" the three characters after the first space give 204. A line without a
      // space gives 0.
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      // An empty line ends a header block. After a 1xx status the real answer is still to come, so
      // Do goes on waiting.
      if (t->status >= 200) t->headersDone = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->header.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    t->headersDone = true;
    // The test comes before the append, so the buffer can pass the limit by one piece. curl keeps
    // a refused piece and delivers it again after Read lifts the pause; appending it here would
    // duplicate it.
    if (t->buf.size() - t->bufPos >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->bufPos > 0 && t->bufPos == t->buf.size()) {
      t->buf.clear();
      t->bufPos = 0;
    }
    t->buf.append(data, size * n);
    return size * n;
  }

  // A count of 0 ends the upload. An error is kept in bodyErr, since curl itself would report only
  // an aborted callback.
  static size_t onRead(char* out, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    auto [got, err] = t->bodyStream(out, size * n);
    if (err) {
      t->bodyErr = err;
      return CURL_READFUNC_ABORT;
    }
    return got;
  }

  // Runs when a new TLS connection is set up, before its handshake; a reused connection does not
  // pass here. The slot carries the verifier's error back to failure.
  static CURLcode onSSLContext(CURL*, void* sslctx, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    InstallVerifier(static_cast<SSL_CTX*>(sslctx), t->tr->trust, t->slot);
    return CURLE_OK;
  }
};

class CurlResponse : public HttpResponse {
 public:
  explicit CurlResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlResponse() override { (void)Close(); }

  // Buffered bytes go out before the end or an error of the transfer is reported, so a broken
  // answer still yields what arrived. Only cancellation overrides this.
  Result<size_t> Read(char* out, size_t n) override {
    if (!t_) return Error::New("http client: read after close");
    Transfer& t = *t_;
    // A cancelled transfer delivers nothing more, buffered or not.
    if (Error e = t.ctx.Err()) return e;
    while (t.bufPos == t.buf.size()) {
      t.buf.clear();
      t.bufPos = 0;
      if (t.done) {
        if (t.result != CURLE_OK) return t.failure();
        return size_t{0};
      }
      if (t.paused) {
        // Cleared before the call below, because curl may run onWrite from inside curl_easy_pause
        // and set it again.
        t.paused = false;
        SigpipeGuard g;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
      }
      if (Error e = t.drive([&] { return t.bufPos < t.buf.size(); })) return e;
    }
    size_t k = std::min(n, t.buf.size() - t.bufPos);
    std::memcpy(out, t.buf.data() + t.bufPos, k);
    t.bufPos += k;
    // Take what the network already delivered before the caller goes off to
    // pass this piece on, so the sender is not held up meanwhile.
    if (!t.done && !t.paused && t.buf.size() - t.bufPos < kMaxBuffered / 2) {
      if (t.bufPos == t.buf.size()) {
        t.buf.clear();
        t.bufPos = 0;
      }
      (void)t.drive([] { return true; }, false);
    }
    return k;
  }

  Error Close() override {
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the zero that ends its string, so a zero byte needs its own test.
    if (!ok || c == 0) return false;
  }
  return true;
}

class CurlClient : public HttpClient, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(std::shared_ptr<Transport> tr, HttpOptions opts) : tr_(std::move(tr)), opts_(opts) {}

  std::shared_ptr<HttpClient> With(HttpOptions opts) const override {
    return std::make_shared<CurlClient>(tr_, opts);
  }
  const void* Jar() const override { return tr_.get(); }

  // Builds the Transfer, drives it up to the final headers and hands it to the response, which
  // pulls the body later. Every early return after the Transfer exists destroys it, and finish
  // then releases its handles.
  Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, const HttpRequest& req) override {
    if (Error e = ctx.Err()) return e;
    // Methods and header fields may come from callers' input: nothing in them
    // may end a line of the request.
    if (!isToken(req.method)) return Errorf("http client: invalid method %s", JsonDump(Json(req.method)).c_str());
    for (auto& [k, v] : req.headers) {
      if (!isToken(k) || v.find_first_of("\r\n") != std::string::npos)
        return Errorf("http client: invalid header %s", JsonDump(Json(k)).c_str());
    }
    auto t = std::make_unique<Transfer>();
    t->tr = tr_;
    t->ctx = ctx;
    t->multi = tr_->takeMulti();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy) return Error::New("http client: out of memory");
    CURL* e = t->easy;

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_SHARE, tr_->share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Our verifier replaces the library's chain and name checks; it is the
    // only judge of the certificate, on every new connection.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed TLS session presents no certificate, so the cache is off to make each new
    // connection a full handshake that reaches the verifier.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms(opts_.connectTimeout)));
    long total = opts_.timeout > Duration::zero() ? static_cast<long>(ms(opts_.timeout)) : 0;
    if (auto rem = ctx.Remaining()) {
      // curl reads 0 as no limit, so an expired deadline becomes 1 ms. With a timeout of 30 s and
      // 12.4 s left on the context, the total is 12400 ms.
      long left = std::max<long>(1, static_cast<long>(ms(*rem)));
      total = total == 0 ? left : std::min(total, left);
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total);
    // Large transfers (file relays) pass through in few, large pieces.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    bool hasType = false;
    for (auto& [k, v] : req.headers) {
      if (EqualFoldASCII(k, "Content-Type")) hasType = true;
      // curl takes "Name:" as an order to drop a header; "Name;" is its form for sending one with
      // no value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t->hdrs = curl_slist_append(t->hdrs, line.c_str());
    }
    // Stops curl from asking for a 100 Continue and holding back the body meanwhile.
    t->hdrs = curl_slist_append(t->hdrs, "Expect:");
    bool sendsBody = req.body.has_value() || static_cast<bool>(req.bodyStream);
    // Keeps curl from adding its default form type to a body whose caller named none.
    if (!hasType) t->hdrs = curl_slist_append(t->hdrs, "Content-Type:");

    if (req.bodyStream) {
      t->bodyStream = req.bodyStream;
      // POST mode makes curl send a body at all. For other methods, such as PUT, the custom
      // request below changes only the word on the request line.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
      if (req.bodyLength < 0) t->hdrs = curl_slist_append(t->hdrs, "Transfer-Encoding: chunked");
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (sendsBody || req.method == "POST") {
      t->body = req.body.value_or(std::string());
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      // curl does not copy these bytes, so they must be the Transfer's own copy and not the
      // caller's request.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->hdrs);

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return Error::New("http client: cannot start the request");
    {
      // Set before the callback is registered, so the callback finds the multi. A cancellation
      // that came earlier is caught by the first check in drive.
      std::lock_guard<std::mutex> l(t->waker->mu);
      t->waker->multi = t->multi;
    }
    t->stopWake = ctx.AfterFunc([w = t->waker] { w->wake(); });

    Transfer& tr = *t;
    if (Error err = tr.drive([&] { return tr.headersDone; })) return err;
    // A short answer may finish or fail in the same step that brings its headers, and such a
    // failure is reported here instead of by Read.
    if (tr.done && tr.result != CURLE_OK) return tr.failure();
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    auto resp = std::make_unique<CurlResponse>(std::move(t));
    resp->status = static_cast<int>(code);
    resp->header = tr.header;
    return std::unique_ptr<HttpResponse>(std::move(resp));
  }

  bool HasCookie(const std::string& url, const std::string& name) const override {
    // The host and path of an https address.
    std::string_view rest(url);
    if (rest.substr(0, 8) == "https://") rest.remove_prefix(8);
    size_t slash = rest.find('/');
    std::string_view hostport = rest.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string host;
    if (!hostport.empty() && hostport[0] == '[') {
      // For "[::1]:443" this takes the three characters between the brackets, as the colons inside
      // must not be read as the start of a port.
      host = std::string(hostport.substr(1, hostport.find(']') - 1));
    } else {
      host = std::string(hostport.substr(0, hostport.rfind(':')));
    }
    host = ToLowerASCII(host);

    CURL* e = curl_easy_init();
    if (!e) return false;
    curl_easy_setopt(e, CURLOPT_SHARE, tr_->share);
    curl_slist* list = nullptr;
    // Each entry is a line of tab-separated fields: domain, subdomain flag, path, secure flag,
    // expiry, name and value. The list is a copy that must be freed here.
    curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list);
    bool found = false;
    long long nowSec = static_cast<long long>(std::time(nullptr));
    for (curl_slist* c = list; c && !found; c = c->next) {
      std::vector<std::string_view> f;
      std::string_view line(c->data);
      size_t pos = 0;
      while (true) {
        size_t tab = line.find('\t', pos);
        f.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
      }
      if (f.size() < 7 || f[5] != name) continue;
      std::string_view domain = f[0];
      if (domain.substr(0, 10) == "#HttpOnly_") domain.remove_prefix(10);
      bool tail = f[1] == "TRUE";
      if (!domain.empty() && domain[0] == '.') domain.remove_prefix(1);
      std::string d = ToLowerASCII(domain);
      // With the subdomain flag, "a.example.com" matches "example.com" because a dot stands before
      // the tail; "badexample.com" does not.
      bool domainOK = host == d || (tail && host.size() > d.size() &&
                                    host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                                    host[host.size() - d.size() - 1] == '.');
      if (!domainOK) continue;
      std::string cpath(f[2]);
      // A cookie for "/app" fits "/app" and "/app/x" but not "/apple", where the next character is
      // no slash.
      bool pathOK = path.compare(0, cpath.size(), cpath) == 0 &&
                    (path.size() == cpath.size() || cpath.back() == '/' || path[cpath.size()] == '/');
      if (!pathOK) continue;
      long long exp = std::atoll(std::string(f[4]).c_str());
      // An expiry of 0 marks a session cookie, which counts as live.
      if (exp != 0 && exp <= nowSec) continue;
      found = true;
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(e);
    return found;
  }

 private:
  static long long ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

  std::shared_ptr<Transport> tr_;
  HttpOptions opts_;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::New(std::shared_ptr<Trust> trust, HttpOptions opts) {
  globalInit();
  auto tr = std::make_shared<Transport>();
  tr->trust = std::move(trust);
  tr->share = curl_share_init();
  if (tr->share) {
    curl_share_setopt(tr->share, CURLSHOPT_LOCKFUNC, &shareLock);
    curl_share_setopt(tr->share, CURLSHOPT_UNLOCKFUNC, &shareUnlock);
    curl_share_setopt(tr->share, CURLSHOPT_USERDATA, tr.get());
    // Only cookies are shared; connections stay with their multis.
    curl_share_setopt(tr->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  return std::make_shared<CurlClient>(std::move(tr), opts);
}

}  // namespace quelt::phone
