/*
 * Performs one HTTPS GET with libcurl and hands the body of a 200 answer to the caller's sink
 * piece by piece. Get passes a Transfer to the callbacks: onHeader keeps the reason phrase, onBody
 * feeds the sink or stops, and onProgress watches the context. Get then tells deliberate stops
 * from real failures, so a 404 comes back as a Response and not as an error.
 */
#include "internal/update/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/text.h"

namespace quelt::update::detail {

namespace {

// Borrows the context and the sink, which must outlive the transfer; curl_easy_perform returns
// only after the last callback.
struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  const Sink* sink = nullptr;
  long status = 0;
  std::string reason;
  bool stopped = false;  // the sink asked to stop, or a non-200 body was skipped
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  // Each answer (redirects included) starts with its status line.
  if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
    t->status = 0;
    t->reason.clear();
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    rest = TrimSpace(rest);
    // For "HTTP/1.1 404 Not Found" sp is 3 and the reason "Not Found". HTTP/2 has no phrase, so
    // reason stays empty there.
    size_t sp = rest.find(' ');
    std::string code(rest.substr(0, sp));
    t->status = std::strtol(code.c_str(), nullptr, 10);
    if (sp != std::string_view::npos) t->reason = std::string(TrimSpace(rest.substr(sp + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 || !(*t->sink)(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;  // ends the transfer
  }
  return size * n;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  // A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, so cancelling works even
  // while no data arrives.
  return t->ctx->Done() ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<Response> Get(const Context& ctx, const HttpClient& client, const std::string& url,
                     const std::string& userAgent, const Sink& sink) {
  if (auto err = ctx.Err()) return Wrapf(err, "GET %s: %w", url.c_str());
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Errorf("GET %s: cannot start an HTTP request", url.c_str());
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.ctx = &ctx;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Duration timeout = client.timeout > Duration::zero() ? client.timeout : kDefaultClientTimeout;
  // The shorter limit wins: 5 s left on the context cuts a 30 s client timeout to 5 s. The 1 ms
  // floor is for a context that has just run out, as libcurl takes 0 to mean no limit.
  if (auto left = ctx.Remaining()) timeout = std::min(timeout, std::max(*left, Duration(std::chrono::milliseconds(1))));
  long timeoutMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());

  std::string caFile = client.caFile;
  // The client's own file wins over the variable, and an empty variable counts as unset. With
  // neither, libcurl's default certificates apply.
  if (caFile.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) caFile = env;
  }

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  // What is fetched decides what a privileged installer runs: HTTPS only,
  // redirects included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Wrapf(ctx.Err(), "GET %s: %w", url.c_str());
  // Returning 0 from onBody surfaces as CURLE_WRITE_ERROR. With stopped set that isn't a failure,
  // so a sink that ends early still yields a Response with status 200.
  bool stoppedByUs = rc == CURLE_WRITE_ERROR && t.stopped;
  if (rc != CURLE_OK && !stoppedByUs) {
    std::string detail = errbuf[0] ? std::string(TrimSpace(errbuf)) : std::string(curl_easy_strerror(rc));
    return Errorf("GET %s: %s", url.c_str(), detail.c_str());
  }
  Response resp;
  resp.status = code;
  // The server's own phrase comes first, then the standard text; with neither, statusText is just
  // the number.
  std::string reason = t.reason.empty() ? HttpStatusText(static_cast<int>(code)) : t.reason;
  resp.statusText = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
  return resp;
}

}  // namespace quelt::update::detail
