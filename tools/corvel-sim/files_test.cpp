// The files API of the development appliance, over real TLS: what the
// shared folders and the file browser rely on.
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <fstream>
#include <functional>

#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"
#include "tools/corvel-sim/sim.h"

namespace quelt::corvelsim {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// Drives the files API of a Sim over HTTPS with libcurl and checks both the answers and what ends
// up on the sim's disk. Login opens a session in a Client, Do sends one request and fills a Reply,
// and the Files fixture wraps these in short helpers for reads, uploads and operations. The tests
// look past the API by reading and writing under the sim's root folder directly, so a wrong reply
// and a wrong write both show. A fixture test starts its own sim, so switches such as quotas end
// with it. Within a test the steps share that sim and often build on earlier ones, so their order
// matters.
struct Reply {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string body;
  std::vector<std::string> headers;
  // Matches the name without regard to case and returns the first hit, trimmed. The status line is
  // kept in headers too; it is passed over when it has no colon. A header that is absent gives an
  // empty string, so a caller can't tell it from one sent with no value.
  std::string Header(const std::string& name) const {
    for (auto& h : headers) {
      auto colon = h.find(':');
      if (colon != std::string::npos && EqualFoldASCII(h.substr(0, colon), name))
        return std::string(TrimSpace(std::string_view(h).substr(colon + 1)));
    }
    return {};
  }
  // A body that does not parse gives a null Json instead of a failure here. Null differs from an
  // empty object, and a key looked up in it gives null, so the caller's comparison is what fails.
  Json JsonBody() const {
    auto [j, err] = JsonParse(body);
    return err ? Json() : j;
  }
};

// Fills a piece of a generated body; 0 at the end.
using Source = std::function<size_t(char*, size_t)>;
using Sink = std::function<void(const char*, size_t)>;

// Keeps one easy handle for its whole life, so cookies and the open connection carry over from one
// Do to the next. Two Clients share nothing, which is how the tests get a caller without a
// session.
class Client {
 public:
  Client() {
    h_ = curl_easy_init();
    // Setting this option turns on the handle's cookie engine. Without it, cookies set by the
    // login reply would be dropped and later requests would come without the session.
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");
  }
  ~Client() { curl_easy_cleanup(h_); }

  // A request with a body in memory, or (source set) generated while it is
  // sent: with a Content-Length when length >= 0, else chunked. The answer
  // goes to sink when one is given.
  Reply Do(const std::string& method, const std::string& url, const std::string& body = "",
           std::vector<std::string> headers = {}, Source source = nullptr, int64_t length = -1,
           Sink sink = nullptr) {
    // Options stay on the handle between calls, so everything a former request may have changed is
    // set again below.
    Reply r;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 120000L);
    // Clears the method choice of the request before. A HEAD leaves NOBODY on, and it has to be
    // off before the body options below are chosen.
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h_, CURLOPT_NOBODY, 0L);
    // A source wins over the method argument: the request is sent as a POST whatever method says.
    // The method still decides whether the Origin header is added, so callers pass "POST" with a
    // source.
    if (source) {
      // libcurl asks the read callback for data only while no POSTFIELDS are set, and an earlier
      // in-memory POST on this handle may have left some.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      curl_easy_setopt(h_, CURLOPT_READFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        return (*static_cast<Source*>(u))(p, s * n);
      });
      // Hands over the address of the parameter, which stays valid because curl_easy_perform
      // returns before Do does. The callback gives back the number of bytes it filled in, and 0
      // ends the body.
      curl_easy_setopt(h_, CURLOPT_READDATA, &source);
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(length));
      // With a length of -1 libcurl does not know the size, so HTTP/1.1 needs chunked framing to
      // mark the end of the body.
      if (length < 0) headers.push_back("Transfer-Encoding: chunked");
    } else if (method == "POST") {
      // libcurl keeps only this pointer and does not copy the bytes, so body must live until the
      // transfer is over. The explicit size on the next line lets bodies hold zero bytes, as the
      // delta runs do; otherwise libcurl would measure with strlen.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    } else {
      // HTTPGET switches NOBODY off again, so the HEAD case has to be set after it. Any method
      // other than POST and HEAD goes out as a GET.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    }
    // Before Login origin_ is empty, and libcurl leaves out a custom header with nothing after its
    // colon, so an anonymous client sends no Origin.
    if (method == "POST") headers.push_back("Origin: " + origin_);
    curl_slist* list = nullptr;
    for (auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // What the two callbacks share. They are plain function pointers and cannot capture, so they
    // get the address of this object as user data; its sink is null when the caller gave none.
    struct Out {
      Reply* r;
      Sink* sink;
    } out{&r, sink ? &sink : nullptr};
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      auto* o = static_cast<Out*>(u);
      // Only the body of a 2xx answer goes to the sink. An error body is kept in the Reply even
      // for streamed downloads, so a failing test can print it. This relies on the header callback
      // having set the status before the first body bytes arrive.
      if (o->sink && o->r->status / 100 == 2)
        (*o->sink)(p, s * n);
      else
        o->r->body.append(p, s * n);
      // Any count other than the one offered would make libcurl abort the transfer with a write
      // error.
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      auto* o = static_cast<Out*>(u);
      std::string line(p, s * n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // One request can bring several header blocks, for instance a 100 Continue before the real
      // answer. Starting afresh at each status line leaves only the headers of the last block.
      if (line.rfind("HTTP/", 0) == 0) {
        o->r->headers.clear();
        // Takes the number after the first space: for "HTTP/1.1 404 Not Found" the space is at 8,
        // and atol reads 404 from position 9 and stops at the next space.
        o->r->status = std::atol(line.c_str() + line.find(' ') + 1);
      }
      o->r->headers.push_back(line);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &out);
    r.code = curl_easy_perform(h_);
    // Replaces the status read from the header lines with libcurl's own record of the last
    // response. It is 0 when no response came, so a failed connection fails the status checks.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    // libcurl does not copy the header list, so it can be freed only after the transfer. The next
    // Do sets a new list before it performs.
    curl_slist_free_all(list);
    return r;
  }

  // origin_ must be set first, since Do already adds it to the login POST. A good login answers
  // with a redirect, so 302 is the success status and libcurl is not told to follow it. A failed
  // ASSERT returns from Login only; the caller carries on.
  void Login(Sim& sim) {
    origin_ = "https://" + sim.Addr();
    auto r = Do("POST", sim.BaseURL() + "/login",
                "username=" + sim.User() + "&password=" + sim.Password() + "&redirectTo=%2F",
                {"Content-Type: application/x-www-form-urlencoded"});
    ASSERT_EQ(r.status, 302) << r.body;
  }

 private:
  CURL* h_;
  std::string origin_;
};

// Percent-encodes a byte string for use in a query value, keeping letters, digits and "-_.~". It
// works on bytes, so UTF-8 characters become several escapes: the two bytes of é give %C3%A9. A
// slash is escaped as well, as %2F.
std::string esc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The test for zero is needed because strchr also finds the terminator of its string: a zero
    // byte would count as allowed and go out raw instead of as %00. The unsigned type keeps bytes
    // above 127 valid for isalnum and as indexes into hex.
    if (isalnum(c) || (c && strchr("-_.~", c))) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A logged-in client and a sim with its demo shares.
class Files : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. A failed ASSERT here makes googletest skip the test
  // body, so the tests can use sim without checking it. The sim must be in its member before the
  // client logs in to it.
  void SetUp() override {
    Options o;
    o.basePath = "/corvel";
    auto [s, err] = Sim::Start(o);
    ASSERT_FALSE(err) << err.message();
    sim = std::move(s);
    c.Login(*sim);
    root = sim->FilesRoot();
  }

  std::string url(const std::string& rest) { return sim->BaseURL() + "/api/files" + rest; }
  // op goes into the query as it is, while share and path are escaped, so tests can pass hostile
  // paths unchanged.
  Reply read(const std::string& op, const std::string& share, const std::string& path) {
    return c.Do("GET", url("/read?op=" + op + "&share=" + esc(share) + "&path=" + esc(path)));
  }
  // extra is added to the query unescaped: it starts with "&", and values in it that need escaping
  // have to be passed through esc by the caller.
  Reply upload(const std::string& share, const std::string& folder, const std::string& name, const std::string& body,
               const std::string& extra = "", const std::string& type = "application/octet-stream") {
    return c.Do("POST", url("/upload?share=" + esc(share) + "&path=" + esc(folder) + "&name=" + esc(name) + extra),
                body, {"Content-Type: " + type});
  }
  // A braced list of name and value pairs becomes a JSON object, which is what lets the calls
  // below be written inline.
  Reply op(const Json& j) { return c.Do("POST", url("/op"), JsonDump(j), {"Content-Type: application/json"}); }
  std::string onDisk(const std::string& rel) { return ReadFile(root + "/" + rel); }
  // Uses lstat, so a symbolic link counts as present itself, even if its target is gone.
  bool exists(const std::string& rel) {
    struct stat st;
    return ::lstat((root + "/" + rel).c_str(), &st) == 0;
  }
  // Upload leftovers in a folder.
  int temporaries(const std::string& rel) {
    // A folder that cannot be opened also gives 0, so a check for no leftovers means something
    // only for a folder that exists.
    int n = 0;
    if (DIR* d = opendir((root + "/" + rel).c_str())) {
      while (auto* e = readdir(d))
        if (std::string(e->d_name).rfind(".quelt-upload-", 0) == 0) n++;
      closedir(d);
    }
    return n;
  }

  // Members are destroyed in reverse order, so the client closes its connection before the sim
  // goes away.
  std::unique_ptr<Sim> sim;
  Client c;
  std::string root;
};

// Json keeps its keys in order and compares them in order, as the key list check on a listing
// entry below shows. Parsing the text again as plain nlohmann::json sorts the keys, so two objects
// with the same content compare equal however they were written.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

// The tests compare a whole reply body with this, so an extra field next to the error code is a
// failure too.
Json codeOf(const char* code) { return Json{{"error", code}}; }

// The first 16 of the 32 bytes of a block's SHA-256, as 32 hex digits. This is the form in which
// the hashes reply is expected to list its blocks.
std::string digest16(std::string_view block) {
  auto d = Sha256(block);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

TEST_F(Files, SharesListingStatAndBlockDigests) {
  auto r = read("shares", "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JsonBody(), Json::parse(R"({"shares":[{"name":"Documents","comment":"Team documents"},
                                                    {"name":"Projects","comment":"Project files"}]})"));

  // The names are compared as an ordered list, and the indexes used after it lean on that order:
  // entry 2 is Reports and entry 3 is Welcome.txt.
  r = read("list", "Documents", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.JsonBody();
  EXPECT_EQ(j["truncated"], false);
  std::vector<std::string> names;
  for (auto& e : j["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".recycle", "Budget 2026.csv", "Reports", "Welcome.txt"}));
  auto welcome = j["entries"][3];
  std::vector<std::string> keys;
  for (auto& [k, v] : welcome.items()) keys.push_back(k);
  // Pins the order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "size", "mtime", "readOnly", "stat", "version"}));
  struct stat st;
  ASSERT_EQ(::stat((root + "/Documents/Welcome.txt").c_str(), &st), 0);
  EXPECT_EQ(welcome["kind"], "file");
  EXPECT_EQ(welcome["size"], int64_t(st.st_size));
  // Modification times are whole seconds; the nanoseconds that stat also gives are not part of the
  // API's value.
  EXPECT_EQ(welcome["mtime"], int64_t(st.st_mtim.tv_sec));
  EXPECT_EQ(welcome["readOnly"], false);
  EXPECT_FALSE(welcome["version"].get<std::string>().empty());
  EXPECT_EQ(j["entries"][2]["kind"], "dir");

  r = read("stat", "Documents", "Reports/Q3 summary.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JsonBody()["entry"]["kind"], "file");
  EXPECT_EQ(r.JsonBody()["entry"]["size"], int64_t(onDisk("Documents/Reports/Q3 summary.txt").size()));
  EXPECT_EQ(read("stat", "Documents", "Reports").JsonBody()["entry"]["kind"], "dir");
  EXPECT_EQ(read("stat", "Documents", "nothing.txt").status, 404);
  EXPECT_EQ(read("list", "Nope", "").status, 404);
  EXPECT_EQ(read("list", "Nope", "").JsonBody()["error"], "notFound");

  // Digests: a partial last block, and none for an empty file.
  std::string data;
  // 2500 bytes make blocks of 1024, 1024 and 452. The pattern repeats every 23 bytes, which does
  // not divide 1024: the second block starts 12 letters further on, so its digest differs from the
  // first and a mix-up would show.
  for (int i = 0; i < 2500; i++) data += char('a' + i % 23);
  WriteFile(root + "/Projects/blocks.bin", data);
  WriteFile(root + "/Projects/empty.bin", "");
  sim->SetFilesBlockSize(1024);
  r = read("hashes", "Projects", "blocks.bin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JsonBody(), (Json{{"blockSize", 1024},
                                {"size", 2500},
                                {"hashes", {digest16(data.substr(0, 1024)), digest16(data.substr(1024, 1024)),
                                            digest16(data.substr(2048))}}}));
  EXPECT_EQ(read("hashes", "Projects", "empty.bin").JsonBody()["hashes"], Json::array());
  sim->SetFilesHashes(false);
  r = read("hashes", "Projects", "blocks.bin");
  EXPECT_EQ(r.status, 400);
  // The refusal carries an object without an error code. An unreadable body would parse to null
  // and fail this check.
  EXPECT_EQ(r.JsonBody(), Json::object());

  // Without a session nothing is shown.
  Client anonymous;
  EXPECT_EQ(anonymous.Do("GET", url("/read?op=shares")).status, 401);
}

TEST_F(Files, DownloadsWholeAndByRange) {
  std::string data;
  // Steps of 7 run through all 256 byte values, including zero and line ends, so a download that
  // treated the file as text would be noticed.
  for (int i = 0; i < 1000; i++) data += char(i * 7);
  // Holds two-byte UTF-8 letters, a space and double quotes, which a quoted header value cannot
  // carry as they are. In the plain filename each such byte except the space becomes "_", hence
  // two underscores for one é; filename* carries the exact name.
  std::string name = "r\xc3\xa9sum\xc3\xa9 \"x\".pdf";
  WriteFile(root + "/Documents/" + name, data);
  std::string path = "/download?share=Documents&path=" + esc(name);

  auto r = c.Do("GET", url(path));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"r__sum__ _x_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%22x%22.pdf");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(c.Do("GET", url("/download?share=Projects&path=Quelt%2Fplan.txt")).Header("Content-Type"),
            "text/plain; charset=utf-8");

  // The file has 1000 bytes, so valid offsets are 0 to 999. An end past the file is cut back, as
  // 990-5000 becomes 990-999, and "-5" means the last five bytes, 995-999. A start at 1000 has
  // nothing to give and is the one case answered with 416.
  struct Case {
    std::string range;
    long status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", data.substr(0, 10)},
      {"bytes=0-0", 206, "bytes 0-0/1000", data.substr(0, 1)},
      {"bytes=100-", 206, "bytes 100-999/1000", data.substr(100)},
      {"bytes=990-5000", 206, "bytes 990-999/1000", data.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", data.substr(995)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=9-3", 200, "", data},        // not a valid range: ignored
      {"bytes=0-1,5-6", 200, "", data},    // several ranges: the whole file
      {"pages=1-2", 200, "", data},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.range);
    r = c.Do("GET", url(path), "", {"Range: " + k.range});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.Header("Content-Range"), k.contentRange);
    // The content of a 416 answer is left open; its status and Content-Range are what count.
    if (k.status != 416) {
      EXPECT_EQ(r.body, k.body);
    }
  }

  EXPECT_EQ(c.Do("GET", url("/download?share=Documents&path=Reports")).status, 404);
  EXPECT_EQ(c.Do("GET", url("/download?share=Documents&path=gone.txt")).status, 404);
}

// A reader holding one version of a file must never get bytes of another.
TEST_F(Files, DownloadsHonourTheVersionTheyName) {
  WriteFile(root + "/Documents/v.txt", "first");
  Json st = read("stat", "Documents", "v.txt").JsonBody()["entry"];
  std::string version = st["version"].get<std::string>();
  int64_t mtime = st["mtime"].get<int64_t>();
  std::string path = "/download?share=Documents&path=v.txt";

  // The conditions are sent together with a range: bytes 1 to 3 of "first" are "irs". A version,
  // or a time with a size, that does not fit gives 412, while a time that is not a number gives
  // 400. The right size is 5, so 4 stands for a file that changed.
  struct Case {
    std::string query;
    long status;
  } same[] = {
      {"&ifVersion=" + esc(version), 206},
      {"&ifMtime=" + std::to_string(mtime) + "&ifSize=5", 206},
      {"&ifVersion=nope", 412},
      {"&ifMtime=" + std::to_string(mtime) + "&ifSize=4", 412},
      {"&ifMtime=x&ifSize=5", 400},
  };
  for (auto& k : same) {
    SCOPED_TRACE(k.query);
    auto r = c.Do("GET", url(path + k.query), "", {"Range: bytes=1-3"});
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 206) {
      EXPECT_EQ(r.body, "irs");
    }
  }

  // Changed behind the reader's back: the conflict names the file as it is now.
  auto up = upload("Documents", "", "v.txt", "second!", "&ifVersion=" + esc(version));
  ASSERT_EQ(up.status, 200) << up.body;
  auto r = c.Do("GET", url(path + "&ifVersion=" + esc(version)));
  EXPECT_EQ(r.status, 412);
  // The expected values come from the reply to the upload that made the change, so the reader
  // learns the same time, size and version as the writer did.
  Json want{{"error", "conflict"},
            {"current", Json{{"mtime", up.JsonBody()["mtime"]}, {"size", 7}, {"version", up.JsonBody()["version"]}}}};
  EXPECT_EQ(unordered(r.JsonBody()), unordered(want));
  r = c.Do("GET", url(path + "&ifVersion=" + esc(up.JsonBody()["version"].get<std::string>())));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "second!");
}

TEST(FilesAtScale, ManyFilesALargeSparseFileAndTheRequestLog) {
  // mu and lines come before the sim, so they are destroyed after it. The log callback holds
  // references to them and may run on a thread of the sim, hence the lock.
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  o.filesScale = true;
  // The extra 100 bytes keep the size from being a whole number of MiB.
  o.filesLargeSize = (int64_t(64) << 20) + 100;  // the same layout, smaller
  o.requestLog = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(line);
  };
  auto [sim, err] = Sim::Start(o);
  ASSERT_FALSE(err) << err.message();
  Client c;
  c.Login(*sim);
  std::string base = sim->BaseURL() + "/api/files";

  auto list = c.Do("GET", base + "/read?op=list&share=Projects&path=Many%20files");
  ASSERT_EQ(list.status, 200);
  auto entries = list.JsonBody()["entries"];
  // Must stop the test on a mismatch, since entry 123 is read by index next.
  ASSERT_EQ(entries.size(), 10000u);
  EXPECT_EQ(entries[123]["name"], "file-00123.txt");
  EXPECT_EQ(c.Do("GET", base + "/download?share=Projects&path=Many%20files%2Ffile-00123.txt").body,
            "file 123 of 10000\n");

  struct stat st {};
  std::string large = sim->FilesRoot() + "/Projects/Large.bin";
  ASSERT_EQ(::stat(large.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (int64_t(64) << 20) + 100);
  // st_blocks counts units of 512 bytes, whatever the file system's block size. Less than 1 MiB
  // may be allocated for a file with a length of just over 64 MiB.
  EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(1) << 20) << "the large file must be sparse";
  // Marks differ from MiB to MiB, so a range taken from the wrong place shows.
  std::string mark5 = c.Do("GET", base + "/download?share=Projects&path=Large.bin", "", {"Range: bytes=5242880-5246975"}).body;
  // 6291456 is 6 MiB, and the earlier range starts at 5242880, which is 5 MiB; both are 4096 bytes
  // long. The four bytes from 5246976 on, right behind the first mark, must read as zeros.
  std::string mark6 = c.Do("GET", base + "/download?share=Projects&path=Large.bin", "", {"Range: bytes=6291456-6295551"}).body;
  ASSERT_EQ(mark5.size(), 4096u);
  EXPECT_NE(mark5, mark6);
  EXPECT_NE(mark5, std::string(4096, '\0'));
  EXPECT_EQ(c.Do("GET", base + "/download?share=Projects&path=Large.bin", "", {"Range: bytes=5246976-5246979"}).body,
            std::string(4, '\0'));
  EXPECT_EQ(c.Do("POST", base + "/upload?share=Projects&path=&name=logged.bin", std::string(1234, 'u'),
                 {"Content-Type: application/octet-stream"})
                .status,
            200);

  std::lock_guard<std::mutex> l(mu);
  // A log line is the method, the target as it was sent, the Range value or "-", and the status.
  // The upload's line further down ends with the size of its body as well, 1234.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "GET /api/files/download?share=Projects&path=Large.bin bytes=5242880-5246975 206"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /api/files/read?op=list&share=Projects&path=Many%20files - 200"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "POST /api/files/upload?share=Projects&path=&name=logged.bin - 200 1234"),
            lines.end());
}

TEST_F(Files, UploadPreconditionsAndConflicts) {
  // ifAbsent: a new name is taken once.
  auto r = upload("Documents", "Reports", "new.txt", "one", "&ifAbsent=1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v1 = r.JsonBody();
  EXPECT_EQ(v1["size"], 3);
  EXPECT_EQ(onDisk("Documents/Reports/new.txt"), "one");
  r = upload("Documents", "Reports", "new.txt", "two", "&ifAbsent=1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JsonBody(), codeOf("exists"));
  EXPECT_EQ(onDisk("Documents/Reports/new.txt"), "one");

  // ifVersion: the version a write returned, and the one stat shows.
  auto st = read("stat", "Documents", "Reports/new.txt").JsonBody()["entry"];
  EXPECT_EQ(st["version"], v1["version"]);
  EXPECT_EQ(st["mtime"], v1["mtime"]);
  r = upload("Documents", "Reports", "new.txt", "second", "&ifVersion=" + esc(v1["version"]));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v2 = r.JsonBody();
  EXPECT_NE(v2["version"], v1["version"]);
  r = upload("Documents", "Reports", "new.txt", "stale", "&ifVersion=" + esc(v1["version"]));
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.JsonBody()["error"], "conflict");
  // current has the same fields as the reply to a successful upload, so a client that lost the
  // race can take it as its new base.
  EXPECT_EQ(unordered(r.JsonBody()["current"]), unordered(v2));
  EXPECT_EQ(onDisk("Documents/Reports/new.txt"), "second");

  // ifMtime + ifSize.
  std::string bySize = Format("&ifMtime=%lld&ifSize=%lld", (long long)v2["mtime"].get<int64_t>(), 6LL);
  r = upload("Documents", "Reports", "new.txt", "wrong", Format("&ifMtime=%lld&ifSize=%lld",
                                                               (long long)v2["mtime"].get<int64_t>(), 7LL));
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(unordered(r.JsonBody()["current"]), unordered(v2));
  // "third!" is as long as the content it replaces, and the condition describes the file before
  // the write, not after.
  r = upload("Documents", "Reports", "new.txt", "third!", bySize);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(onDisk("Documents/Reports/new.txt"), "third!");
  std::string v3 = r.JsonBody()["version"];

  // A base for a file that is gone is a conflict without a current version.
  r = upload("Documents", "Reports", "missing.txt", "x", "&ifVersion=abc");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.JsonBody(), codeOf("conflict"));
  EXPECT_FALSE(exists("Documents/Reports/missing.txt"));

  // Changed by other means: the version moves too.
  WriteFile(root + "/Documents/Reports/new.txt", "edited on the appliance");
  // WriteFile goes around the API, so this passes only if the version follows from the file itself
  // and not just from uploads.
  EXPECT_EQ(upload("Documents", "Reports", "new.txt", "late", "&ifVersion=" + esc(v3)).status, 412);
  EXPECT_EQ(onDisk("Documents/Reports/new.txt"), "edited on the appliance");

  // Unconditional writes, empty bodies, names with spaces.
  r = upload("Projects", "", "a b.txt", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JsonBody()["size"], 0);
  EXPECT_TRUE(exists("Projects/a b.txt"));

  EXPECT_EQ(upload("Documents", "No folder", "x.txt", "x").status, 404);
  EXPECT_EQ(upload("Documents", "", "Reports", "x").status, 409);  // a folder has that name
  EXPECT_EQ(upload("Documents", "", "", "x").status, 400);
  // Refused uploads must clean up after themselves too; the ones above were turned down at several
  // different points.
  EXPECT_EQ(temporaries("Documents/Reports"), 0);
  EXPECT_EQ(temporaries("Documents"), 0);
}

// Delta runs: 8-byte big-endian offset and length, then the bytes.
std::string run(uint64_t off, const std::string& bytes, int64_t claimed = -1) {
  std::string out;
  uint64_t len = claimed >= 0 ? uint64_t(claimed) : bytes.size();
  for (int i = 7; i >= 0; i--) out += char((off >> (i * 8)) & 0xff);
  for (int i = 7; i >= 0; i--) out += char((len >> (i * 8)) & 0xff);
  return out + bytes;
}

TEST_F(Files, PatchesApplyDeltaBodies) {
  std::string base;
  for (int i = 0; i < 4096; i++) base += char('A' + i % 26);
  // A model of what a patch must do: start from base, write the runs, then cut or extend to the
  // final size. Setting the size last is what makes "shrinks" come out at 2000 bytes with its run
  // still applied.
  auto expect = [&](std::initializer_list<std::pair<size_t, std::string>> writes, size_t size) {
    std::string s = base;
    for (auto& [off, bytes] : writes) {
      // string::replace throws when the offset lies past the end, so the string is made long
      // enough first.
      if (s.size() < off + bytes.size()) s.resize(off + bytes.size());
      s.replace(off, bytes.size(), bytes);
    }
    s.resize(size);
    return s;
  };
  std::string x1024(1024, 'x'), y512(512, 'y'), z100(100, 'z');
  // size is the length the file must have afterwards. Refusals with their numbers: 4000 + 512 runs
  // past 4096; a run at 500 starts inside one that ends at 512; growing to 5100 with a run at 5000
  // leaves bytes 4096 to 4999 unsupplied; a 10-byte piece is shorter than the 16-byte header; and
  // a run claims 200 bytes but brings 100.
  struct Case {
    const char* name;
    std::string body;
    int64_t size;
    long status;
    std::string result;  // the file afterwards (unchanged when refused)
  } cases[] = {
      {"one run", run(1024, x1024), 4096, 200, expect({{1024, x1024}}, 4096)},
      {"two runs", run(0, z100) + run(3072, x1024), 4096, 200, expect({{0, z100}, {3072, x1024}}, 4096)},
      {"no runs", "", 4096, 200, base},
      {"grows", run(3584, y512 + x1024), 5120, 200, expect({{3584, y512 + x1024}}, 5120)},
      {"shrinks", run(0, z100), 2000, 200, expect({{0, z100}}, 2000)},
      {"to nothing", "", 0, 200, ""},
      {"a run past the size", run(4000, y512), 4096, 400, base},
      {"runs out of order", run(2048, z100) + run(0, z100), 4096, 400, base},
      {"overlapping runs", run(0, y512) + run(500, z100), 4096, 400, base},
      {"new bytes left out", run(5000, z100), 5100, 400, base},
      {"cut header", run(0, z100).substr(0, 10), 4096, 400, base},
      {"cut run", run(0, z100, 200), 4096, 400, base},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case starts from the same base, whatever the case before left behind.
    WriteFile(root + "/Projects/big.bin", base);
    auto r = upload("Projects", "", "big.bin", k.body, Format("&patch=1&size=%lld", (long long)k.size),
                    "application/vnd.quelt.delta");
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 200) {
      EXPECT_EQ(r.JsonBody()["size"], k.size);
    } else {
      EXPECT_EQ(r.JsonBody(), codeOf("invalid"));
    }
    // A refused patch must leave the whole file as it was, even when its first run was good, as in
    // the overlapping case.
    EXPECT_EQ(onDisk("Projects/big.bin"), k.result);
  }
  EXPECT_EQ(temporaries("Projects"), 0);

  // A patch is held to its base like any write.
  WriteFile(root + "/Projects/big.bin", base);
  auto v = read("stat", "Projects", "big.bin").JsonBody()["entry"]["version"].get<std::string>();
  auto r = upload("Projects", "", "big.bin", run(0, z100), "&patch=1&size=4096&ifVersion=" + esc(v),
                  "application/vnd.quelt.delta");
  ASSERT_EQ(r.status, 200) << r.body;
  // The same version again, now stale because the patch before it was applied.
  r = upload("Projects", "", "big.bin", run(0, y512), "&patch=1&size=4096&ifVersion=" + esc(v),
             "application/vnd.quelt.delta");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(upload("Projects", "", "none.bin", "", "&patch=1&size=0", "application/vnd.quelt.delta").status, 404);
  // Asking for a patch is not enough; the body must also be declared as a delta. The same 415
  // comes back for the right type once patches are switched off.
  EXPECT_EQ(upload("Projects", "", "big.bin", "", "&patch=1&size=4096", "application/octet-stream").status, 415);
  sim->SetFilesPatches(false);
  EXPECT_EQ(upload("Projects", "", "big.bin", "", "&patch=1&size=4096", "application/vnd.quelt.delta").status, 415);
  // Only the first versioned patch has left a mark; the five refused requests after it changed
  // nothing.
  EXPECT_EQ(onDisk("Projects/big.bin"), expect({{0, z100}}, 4096));
}

TEST_F(Files, PathsStayInsideTheirShare) {
  testutil::TempDir outside;
  WriteFile(outside / "secret.txt", "secret");
  // Three kinds of link: a folder outside the share, a file outside it, and a file inside. The
  // first two must be refused, the third may be read.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/Documents/escape").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (root + "/Documents/secret.txt").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/Documents/Welcome.txt").c_str(), (root + "/Documents/inside.txt").c_str()), 0);

  // The status tells the reasons apart: 400 for a path that is malformed in itself, even if it
  // would lead to an existing file, 404 for a share name that is none, and 403 for a well-formed
  // path that a link takes outside.
  struct Case {
    std::string share, path;
    long status;
  } cases[] = {
      {"Documents", "../Projects/Quelt/plan.txt", 400},
      {"Documents", "Reports/../../Projects", 400},
      {"Documents", "/etc/passwd", 400},
      {"Documents", "./Welcome.txt", 400},
      {"Documents", std::string("Welcome.txt\0x", 13), 400},
      {"..", "", 404},
      {"Documents/Reports", "", 404},
      {"Documents", "escape/secret.txt", 403},
      {"Documents", "secret.txt", 403},
      {"Documents", "escape", 403},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.share + " " + k.path);
    EXPECT_EQ(read("stat", k.share, k.path).status, k.status);
    EXPECT_EQ(c.Do("GET", url("/download?share=" + esc(k.share) + "&path=" + esc(k.path))).status, k.status);
  }
  EXPECT_NE(c.Do("GET", url("/download?share=Documents&path=escape%2Fsecret.txt")).body, "secret");

  // Listings leave the links out that lead away; one inside the share is a file.
  std::vector<std::string> names;
  // Kept in a variable because the loop refers into it; iterating over a temporary's member would
  // outlive the temporary.
  auto listing = read("list", "Documents", "").JsonBody();
  for (auto& e : listing["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "escape"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "secret.txt"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "inside.txt"), 1);

  // Writes through the links are refused and the outside stays as it was.
  EXPECT_EQ(upload("Documents", "escape", "new.txt", "x").status, 403);
  // Replacing the link itself would leave the outside file alone but is refused as well.
  EXPECT_EQ(upload("Documents", "", "secret.txt", "overwritten").status, 403);
  EXPECT_EQ(upload("Documents", "..", "x.txt", "x").status, 400);
  EXPECT_EQ(upload("Documents", "", "../x.txt", "x").status, 400);
  EXPECT_EQ(op({{"op", "mkdir"}, {"share", "Documents"}, {"path", "escape"}, {"name", "d"}}).status, 403);
  EXPECT_EQ(op({{"op", "delete"}, {"share", "Documents"}, {"path", "escape/secret.txt"}, {"kind", "file"}}).status,
            403);
  EXPECT_EQ(op({{"op", "transfer"}, {"share", "Documents"}, {"path", "Welcome.txt"}, {"toShare", "Documents"},
                {"toPath", "escape/w.txt"}, {"kind", "file"}, {"move", false}})
                .status,
            403);
  // A link inside the share is not a way to delete or move what it leads to.
  EXPECT_EQ(op({{"op", "delete"}, {"share", "Documents"}, {"path", "inside.txt"}, {"kind", "file"}}).status, 403);
  EXPECT_EQ(op({{"op", "rename"}, {"share", "Documents"}, {"path", "inside.txt"}, {"name", "moved.txt"}}).status,
            403);
  // Neither request on the link may have touched its target.
  EXPECT_TRUE(exists("Documents/Welcome.txt"));
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");
  DIR* d = opendir(outside.path().c_str());
  int n = 0;
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  // Only secret.txt may be there. Names with a leading dot are not counted, which takes out "."
  // and "..".
  closedir(d);
  EXPECT_EQ(n, 1);
}

TEST_F(Files, OperationsAndTheirRefusals) {
  auto mk = [&](const std::string& path, const std::string& name) {
    return op({{"op", "mkdir"}, {"share", "Projects"}, {"path", path}, {"name", name}});
  };
  EXPECT_EQ(mk("", "New").status, 200);
  EXPECT_EQ(mk("", "New").JsonBody(), codeOf("exists"));
  EXPECT_EQ(mk("Nowhere", "x").status, 404);
  ASSERT_EQ(upload("Projects", "New", "f.txt", "content").status, 200);

  auto rename = [&](const std::string& path, const std::string& name) {
    return op({{"op", "rename"}, {"share", "Projects"}, {"path", path}, {"name", name}});
  };
  // A rename does not touch the content, so the version must survive it and a client's base stays
  // valid under the new name.
  auto before = read("stat", "Projects", "New/f.txt").JsonBody()["entry"]["version"];
  EXPECT_EQ(rename("New/f.txt", "g.txt").status, 200);
  EXPECT_EQ(onDisk("Projects/New/g.txt"), "content");
  EXPECT_EQ(read("stat", "Projects", "New/g.txt").JsonBody()["entry"]["version"], before);
  EXPECT_EQ(rename("New/g.txt", "../g.txt").status, 400);
  // notes.md is already in that folder, and a rename does not replace it.
  EXPECT_EQ(rename("Quelt/plan.txt", "notes.md").status, 409);
  EXPECT_EQ(rename("", "x").status, 400);

  auto del = [&](const std::string& path, const std::string& kind) {
    return op({{"op", "delete"}, {"share", "Projects"}, {"path", path}, {"kind", kind}});
  };
  // The folder still holds g.txt. The deletes further down empty it first and then succeed on the
  // same folder.
  auto r = del("New", "dir");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JsonBody(), codeOf("notEmpty"));
  EXPECT_EQ(del("New/g.txt", "dir").status, 400);  // the kind does not match
  EXPECT_EQ(del("New/g.txt", "file").status, 200);
  EXPECT_EQ(del("New", "dir").status, 200);
  EXPECT_FALSE(exists("Projects/New"));
  EXPECT_EQ(del("New", "dir").status, 404);

  auto transfer = [&](const std::string& path, const std::string& toShare, const std::string& toPath,
                      const std::string& kind, bool move) {
    return op({{"op", "transfer"}, {"share", "Projects"}, {"path", path}, {"toShare", toShare},
               {"toPath", toPath}, {"kind", kind}, {"move", move}});
  };
  EXPECT_EQ(transfer("Quelt", "Documents", "Copied", "dir", false).status, 200);
  // The folder was copied with its content, and the source is still there to compare with.
  EXPECT_EQ(onDisk("Documents/Copied/plan.txt"), onDisk("Projects/Quelt/plan.txt"));
  EXPECT_EQ(transfer("Quelt", "Projects", "Archive/Quelt", "dir", true).status, 200);
  EXPECT_FALSE(exists("Projects/Quelt"));
  EXPECT_TRUE(exists("Projects/Archive/Quelt/notes.md"));
  // The target lies inside the folder to be moved, so the move would cut it off from its own
  // parent.
  EXPECT_EQ(transfer("Archive", "Projects", "Archive/Quelt/inner", "dir", true).status, 400);  // into itself
  // The first copy already put a plan.txt there, and a transfer does not overwrite. A target
  // folder that is missing, as in the next line, gives 404.
  EXPECT_EQ(transfer("Archive/Quelt/plan.txt", "Documents", "Copied/plan.txt", "file", false).status, 409);
  EXPECT_EQ(transfer("Archive/Quelt/plan.txt", "Documents", "No/plan.txt", "file", false).status, 404);
  EXPECT_EQ(op({{"op", "chmod"}, {"share", "Projects"}}).status, 400);
  // Goes through Do directly, since the op helper can send only valid JSON.
  EXPECT_EQ(c.Do("POST", url("/op"), "not json", {"Content-Type: application/json"}).status, 400);
}

TEST_F(Files, DeletedFilesGoToTheRecycleFolder) {
  auto del = [&](const std::string& share, const std::string& path, const std::string& kind) {
    return op({{"op", "delete"}, {"share", share}, {"path", path}, {"kind", kind}});
  };
  auto version = read("stat", "Documents", "Reports/Q3 summary.txt").JsonBody()["entry"]["version"];
  ASSERT_EQ(del("Documents", "Reports/Q3 summary.txt", "file").status, 200);
  EXPECT_FALSE(exists("Documents/Reports/Q3 summary.txt"));
  // The file lands directly in the recycle folder; the name of the folder it came from is not
  // kept.
  EXPECT_EQ(onDisk("Documents/.recycle/Q3 summary.txt"), "Q3: revenue up 4%, two new offices, support backlog cleared.\n");
  EXPECT_EQ(read("stat", "Documents", ".recycle/Q3 summary.txt").JsonBody()["entry"]["version"], version);
  // A second file of the same name takes the next free name.
  ASSERT_EQ(upload("Documents", "Reports", "Q3 summary.txt", "second").status, 200);
  ASSERT_EQ(del("Documents", "Reports/Q3 summary.txt", "file").status, 200);
  // The number goes before the extension, so the file keeps its type.
  EXPECT_EQ(onDisk("Documents/.recycle/Q3 summary (2).txt"), "second");
  // Folders are removed as they are; inside the recycle folder, and in a
  // share without one, deletes are final.
  EXPECT_EQ(del("Documents", "Reports", "dir").status, 200);
  // Both uploads of the summary had left the folder by then, so it was empty and could go; a
  // folder with content is refused.
  EXPECT_FALSE(exists("Documents/Reports"));
  ASSERT_EQ(del("Documents", ".recycle/Q3 summary (2).txt", "file").status, 200);
  EXPECT_FALSE(exists("Documents/.recycle/Q3 summary (2).txt"));
  ASSERT_EQ(del("Projects", "Quelt/plan.txt", "file").status, 200);
  EXPECT_FALSE(exists("Projects/Quelt/plan.txt"));
  EXPECT_FALSE(exists("Projects/.recycle"));
}

TEST_F(Files, AccessListsNameTheCallerGroupsAndRights) {
  ::chmod((root + "/Documents/Budget 2026.csv").c_str(), 0640);
  // The mode set above gives the group read access and others nothing, which is what entries 1 and
  // 2 must reflect.
  auto r = read("acl", "Documents", "Budget 2026.csv");
  ASSERT_EQ(r.status, 200) << r.body;
  auto entries = r.JsonBody()["entries"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], Json::parse(R"({"principal":"demo","kind":"user","allow":["read","write","execute","delete"],"deny":[]})"));
  EXPECT_EQ(entries[1]["principal"], "Domain Users");
  EXPECT_EQ(entries[1]["allow"], Json::parse(R"(["read"])"));
  EXPECT_EQ(entries[2]["allow"], Json::array());
  EXPECT_EQ(entries[3]["allow"].size(), 6u);
  // A folder lets groups that may read it list it; a read-only mark denies changes.
  sim->SetFilesReadOnly("Documents", "Reports", true);
  auto dir = read("acl", "Documents", "Reports").JsonBody()["entries"];
  // The mark shows up as denials for the user, next to what is allowed.
  EXPECT_EQ(dir[0]["deny"], Json::parse(R"(["write","delete"])"));
  EXPECT_EQ(dir[2]["allow"], Json::parse(R"(["read","execute"])"));
  EXPECT_EQ(read("acl", "Documents", "missing.txt").status, 404);
  EXPECT_EQ(read("acl", "Documents", "../etc").status, 400);
}

TEST_F(Files, SwitchesForFaults) {
  // Read-only entries are listed as such and refuse every change.
  sim->SetFilesReadOnly("Documents", "Welcome.txt", true);
  sim->SetFilesReadOnly("Documents", "Reports", true);
  auto entries = read("list", "Documents", "").JsonBody()["entries"];
  // Uses the fixed order of the listing: 3 is Welcome.txt and 1 is Budget 2026.csv, which was not
  // marked.
  EXPECT_EQ(entries[3]["readOnly"], true);
  EXPECT_EQ(entries[1]["readOnly"], false);
  auto r = upload("Documents", "", "Welcome.txt", "x");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.JsonBody(), codeOf("denied"));
  EXPECT_EQ(upload("Documents", "Reports", "new.txt", "x").status, 403);  // inside a read-only folder
  EXPECT_EQ(op({{"op", "delete"}, {"share", "Documents"}, {"path", "Welcome.txt"}, {"kind", "file"}}).status, 403);
  EXPECT_EQ(op({{"op", "rename"}, {"share", "Documents"}, {"path", "Reports"}, {"name", "R"}}).status, 403);
  // The mark holds for the entry and what is inside it, not for its neighbours.
  EXPECT_EQ(upload("Documents", "", "Budget 2026.csv", "x").status, 200);

  // Busy files cannot be replaced, renamed or deleted, but can be read.
  sim->SetFilesBusy("Projects", "Quelt/plan.txt", true);
  r = upload("Projects", "Quelt", "plan.txt", "x");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.JsonBody(), codeOf("busy"));
  // The folder itself is not busy, but renaming it would move the busy file inside it.
  EXPECT_EQ(op({{"op", "rename"}, {"share", "Projects"}, {"path", "Quelt"}, {"name", "Q"}}).status, 423);
  EXPECT_EQ(c.Do("GET", url("/download?share=Projects&path=Quelt%2Fplan.txt")).status, 200);
  sim->SetFilesBusy("Projects", "Quelt/plan.txt", false);
  EXPECT_EQ(upload("Projects", "Quelt", "plan.txt", "x").status, 200);

  // Quota: the share's files may not grow past it; what is replaced counts back.
  sim->SetFilesQuota("Projects", 2000);
  r = upload("Projects", "", "big.bin", std::string(3000, 'b'));
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.JsonBody(), codeOf("noSpace"));
  EXPECT_FALSE(exists("Projects/big.bin"));
  EXPECT_EQ(upload("Projects", "", "small.bin", std::string(1000, 's')).status, 200);
  // Fits only because the 1000 bytes being replaced are given back first: 1000 + 1100 would be
  // 2100, over the 2000 allowed.
  EXPECT_EQ(upload("Projects", "", "small.bin", std::string(1100, 's')).status, 200);
  // A copy counts in full: two files of 1100 bytes make 2200.
  EXPECT_EQ(op({{"op", "transfer"}, {"share", "Projects"}, {"path", "small.bin"}, {"toShare", "Projects"},
                {"toPath", "copy.bin"}, {"kind", "file"}, {"move", false}})
                .status,
            507);
  // Chunked bodies have no length to check first; the quota stops them while written.
  std::string chunk(1000, 'c');
  int sent = 0;
  r = c.Do("POST", url("/upload?share=Projects&path=&name=stream.bin"), "", {"Content-Type: application/octet-stream"},
           [&](char* p, size_t n) -> size_t {
             // At most three pieces of up to 1000 bytes, then the end of the body. No length is
             // passed to Do, so the body is chunked; small.bin takes 1100 bytes, which leaves at
             // most 900 for it.
             if (sent >= 3) return 0;
             sent++;
             memcpy(p, chunk.data(), std::min(n, chunk.size()));
             return std::min(n, chunk.size());
           });
  EXPECT_EQ(r.status, 507);
  EXPECT_FALSE(exists("Projects/stream.bin"));
  // The part that was written before the quota stopped it must be gone as well.
  EXPECT_EQ(temporaries("Projects"), 0);

  // Shared folders off for the account: every request says why.
  sim->SetFilesUnavailable(sim->User(), "no licence");
  for (auto& u : {url("/read?op=shares"), url("/download?share=Documents&path=Welcome.txt")}) {
    r = c.Do("GET", u);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.JsonBody(), (Json{{"unavailable", "no licence"}}));
  }
  EXPECT_EQ(upload("Documents", "", "x.txt", "x").status, 409);
  sim->SetFilesUnavailable(sim->User(), "");
  EXPECT_EQ(read("shares", "", "").status, 200);
}

// Peak resident memory of this process (the sim runs in it), in bytes.
int64_t peakRSS() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  return -1;
}

// Deterministic bytes that no two offsets of a block repeat in step.
char byteAt(uint64_t i) { return char((i * 2654435761u) >> 13); }

TEST_F(Files, LargeTransfersStreamWithBoundedMemory) {
  const int64_t size = 64ll << 20;
  int64_t peakBefore = peakRSS();
  // Also catches the -1 of a system without the value, which would make the growth figure
  // meaningless.
  ASSERT_GT(peakBefore, 0);

  uint64_t pos = 0;
  auto generate = [&](char* p, size_t n) -> size_t {
    // Never hands out more than is left, so the total is exactly size and the call after that
    // returns 0, which ends the body.
    size_t k = size_t(std::min<int64_t>(int64_t(n), size - int64_t(pos)));
    for (size_t i = 0; i < k; i++) p[i] = byteAt(pos + i);
    pos += k;
    return k;
  };
  Sha256Hasher sent;
  auto r = c.Do("POST", url("/upload?share=Projects&path=&name=large.bin"), "",
                {"Content-Type: application/octet-stream"},
                [&](char* p, size_t n) -> size_t {
                  size_t k = generate(p, n);
                  // Hashes the bytes as they leave, so neither side of the comparison needs the 64
                  // MiB in memory.
                  sent.Update(std::string_view(p, k));
                  return k;
                },
                size);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JsonBody()["size"], size);
  auto sentDigest = sent.Final();

  Sha256Hasher got;
  int64_t received = 0;
  // The sink takes the body in pieces. Without it the Reply would collect all of it and spoil the
  // memory measurement, since client and sim share this process.
  r = c.Do("GET", url("/download?share=Projects&path=large.bin"), "", {}, nullptr, -1,
           [&](const char* p, size_t n) {
             got.Update(std::string_view(p, n));
             received += int64_t(n);
           });
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(received, size);
  EXPECT_EQ(got.Final(), sentDigest);

  // The same with chunked framing; the digests show what was stored.
  pos = 0;
  // Do gets a copy of generate, but the copy still refers to the same pos, which is why that had
  // to be set back to 0.
  r = c.Do("POST", url("/upload?share=Projects&path=&name=chunked.bin"), "",
           {"Content-Type: application/octet-stream"}, generate);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JsonBody()["size"], size);
  r = read("hashes", "Projects", "chunked.bin");
  ASSERT_EQ(r.status, 200);
  // 64 digests for 64 MiB, so a block is 1 MiB when the test has not set another size. The first
  // one is worked out again below from byteAt.
  EXPECT_EQ(r.JsonBody()["hashes"].size(), 64u);
  std::string first(1 << 20, 0);
  for (size_t i = 0; i < first.size(); i++) first[i] = byteAt(i);
  EXPECT_EQ(r.JsonBody()["hashes"][0], digest16(first));

  int64_t growth = peakRSS() - peakBefore;
#if defined(__SANITIZE_ADDRESS__)
  (void)growth;  // its quarantine keeps freed memory resident: no measure there
#else
  // The limit is far below the 64 MiB of one body, so holding a whole upload or download in memory
  // would exceed it.
  EXPECT_LT(growth, 24ll << 20) << "peak resident memory grew by " << growth << " bytes";
#endif
}

TEST_F(Files, RefusedUploadsAreAnsweredBeforeTheirBody) {
  // The refusal comes before the client is told to go on, so a large body
  // is never sent; the reply arrives whole and nothing is written.
  const int64_t size = 256ll << 20;
  int64_t generated = 0;
  auto source = [&](char* p, size_t n) -> size_t {
    // generated counts what libcurl has fetched from the source, which is at least what went over
    // the wire. Staying below size therefore proves that the whole body was not sent.
    size_t k = size_t(std::min<int64_t>(int64_t(n), size - generated));
    memset(p, 'u', k);
    generated += int64_t(k);
    return k;
  };
  Client anonymous;
  auto r = anonymous.Do("POST", url("/upload?share=Projects&path=&name=never.bin"), "",
                        {"Content-Type: application/octet-stream", "Expect: 100-continue"}, source, size);
  // CURLE_OK means the answer was received in full. A server that just dropped the connection
  // would give a transfer error here.
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 401);
  EXPECT_LT(generated, size);
  // The counter is shared by both requests, so it starts again from 0. This one names no Expect
  // header; libcurl adds it by itself to a POST of this size over HTTP/1.1.
  generated = 0;
  std::string plan = onDisk("Projects/Quelt/plan.txt");
  r = c.Do("POST", url("/upload?share=Projects&path=Quelt&name=plan.txt&ifAbsent=1"), "",
           {"Content-Type: application/octet-stream"}, source, size);
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JsonBody(), codeOf("exists"));
  EXPECT_LT(generated, size);
  // The refusal rests on the name being taken, so the file that holds it must be unchanged.
  EXPECT_EQ(onDisk("Projects/Quelt/plan.txt"), plan);
  // The session goes on over a new connection.
  EXPECT_EQ(read("shares", "", "").status, 200);
  EXPECT_FALSE(exists("Projects/never.bin"));
  EXPECT_EQ(temporaries("Projects"), 0);
}

}  // namespace
}  // namespace quelt::corvelsim
