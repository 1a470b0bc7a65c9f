/*
 * Checks error values, contexts, encodings, JSON, text and URL helpers by feeding them literal
 * inputs and comparing exact results. Each test stands alone; what they share is a pair of
 * constant errors with equal text. Most table rows sit on a boundary, so a decoder is shown both
 * accepting the last good input and refusing the next. The context tests count on callbacks
 * running on the cancelling thread, which lets them assert right after a cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

using namespace quelt;
using namespace std::chrono_literals;

namespace {
const Error ErrSentinel = Error::New("sentinel");
const Error ErrOther = Error::New("sentinel");  // same text, other identity

// Detail type for the As lookup, which matches on the exact stored type.
struct Conflict {
  int version;
};
}  // namespace

TEST(Errors, IdentityAndWrapping) {
  Error ok;
  EXPECT_FALSE(ok);
  // An empty target matches only an empty error, so success never passes for a named condition.
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ok, ErrSentinel));

  Error copy = ErrSentinel;
  EXPECT_TRUE(Is(copy, ErrSentinel));
  EXPECT_FALSE(Is(copy, ErrOther)) << "identity, not text, decides";

  Error once = Wrapf(ErrSentinel, "cannot reach Corvel at %s: %w", "a.example");
  Error twice = Wrap(once, "sync: " + once.message());
  EXPECT_EQ(once.message(), "cannot reach Corvel at a.example: sentinel");
  EXPECT_EQ(twice.message(), "sync: cannot reach Corvel at a.example: sentinel");
  EXPECT_TRUE(Is(twice, ErrSentinel));
  EXPECT_TRUE(Is(twice, once));
  // The walk goes from the outer error inwards, so an inner error never finds its wrapper.
  EXPECT_FALSE(Is(once, twice));
  EXPECT_TRUE(Is(twice.Unwrap().Unwrap(), ErrSentinel));
}

TEST(Errors, WrapfKeepsPercentSignsOfTheInnerText) {
  // The inner text looks like a format on purpose: if it were formatted again, its %s and %d would
  // read arguments that were not passed.
  Error inner = Error::New("100% broken %s %d");
  Error e = Wrapf(inner, "step %d: %w", 3);
  EXPECT_EQ(e.message(), "step 3: 100% broken %s %d");
}

TEST(Errors, DetailFoundThroughTheChain) {
  Error c = Error::WithDetail("conflict", Conflict{7});
  Error wrapped = Wrapf(c, "upload: %w");
  const Conflict* found = As<Conflict>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->version, 7);
  // Neither node in the chain holds an int, so the walk runs off the end and gives nullptr.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Errors, ResultUnpacks) {
  // Both returns rely on the implicit constructors of Result. The error path leaves value
  // default-made, hence the empty string below.
  auto f = [](bool good) -> Result<std::string> {
    if (good) return std::string("v");
    return ErrSentinel;
  };
  auto [v, err] = f(true);
  EXPECT_EQ(v, "v");
  EXPECT_FALSE(err);
  auto [v2, err2] = f(false);
  EXPECT_TRUE(v2.empty());
  EXPECT_TRUE(Is(err2, ErrSentinel));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [other, cancelOther] = Context::WithCancel(parent);
  std::atomic<int> fired{0};
  child.AfterFunc([&] { fired++; });
  // Adding 100 rather than 1 makes a stray run stand out: the counter would read 101 where 1 is
  // expected.
  auto stop = other.AfterFunc([&] { fired += 100; });
  EXPECT_TRUE(stop()) << "unregistered before it ran";

  // The callback has finished by the time this returns, so fired can be read without waiting.
  cancelChild();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(fired, 1);

  // The child ended earlier and keeps its state; this cancel has only the other child left to
  // reach.
  cancelParent();
  EXPECT_TRUE(Is(other.Err(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  cancelChild();  // a second cancel does nothing
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Context, DeadlineEndsTheContextAndItsChildren) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = Context::WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  // The 5s is just a ceiling for a failing run. The wait ends after about 30ms, when the parent's
  // deadline passes and its reason is handed down to the child.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  // A later deadline than the parent's keeps the parent's.
  auto [late, cancelLate] = Context::WithTimeout(ctx, 1h);
  // The parent has already ended here, so the new context is done as soon as it is created.
  EXPECT_EQ(late.Deadline(), ctx.Deadline());
  EXPECT_TRUE(late.Done());
  cancel();
}

TEST(Context, AfterFuncOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  ctx.AfterFunc([&] { ran = true; });
  EXPECT_TRUE(ran);
  // The background context never ends, so the wait can only time out and return false.
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(Encoding, KnownVectors) {
  // RFC 4648 test vectors and their URL-safe unpadded forms.
  struct Row {
    const char *in, *std, *url;
  } rows[] = {{"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
              {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"\xfb\xff", "+/8=", "-_8"}};
  // The bytes fb ff split into the 6-bit values 62, 63 and 60. The first two are the places where
  // the alphabets differ, giving "+/" in one and "-_" in the other.
  for (const auto& r : rows) {
    EXPECT_EQ(Base64Encode(r.in), r.std);
    EXPECT_EQ(Base64URLEncode(r.in), r.url);
    EXPECT_EQ(Base64URLDecode(r.url).value, r.in);
    EXPECT_EQ(Base64Decode(r.std).value, r.in);
  }
  // The four refusals are, in order: padding given to the unpadded form, characters of the other
  // alphabet, a lone character that holds only six bits, and missing padding in the padded form.
  EXPECT_TRUE(Base64URLDecode("Zg=").err);
  EXPECT_TRUE(Base64URLDecode("+/8").err);
  EXPECT_TRUE(Base64URLDecode("Z").err);
  EXPECT_TRUE(Base64Decode("Zg").err);

  // The explicit length keeps the leading zero byte, which would otherwise end the literal as an
  // empty string.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value, std::string("\x00\xab\xff", 3));
  EXPECT_TRUE(HexDecode("abc").err);
  EXPECT_TRUE(HexDecode("zz").err);

  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  // Splitting the input across updates must not change the digest.
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.Final(), Sha256("abc"));
}

TEST(Encoding, RandomAndConstantTimeCompare) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.size(), 32u);
  // Two independent 32-byte draws match with negligible probability, so equality would mean the
  // source repeats itself.
  EXPECT_NE(a.value, b.value);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_TRUE(EqualFoldASCII("Bearer", "bEARER"));
}

TEST(Encoding, UTF8Decoding) {
  struct Row {
    const char* text;
    bool valid;
  } rows[] = {{"plain", true},          {"caf\xc3\xa9", true},     {"\xf0\x9d\x84\x9e", true},
              {"\xc0\xaf", false},     {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false},
              {"\xe2\x82", false},     {"\x80", false},            {"", true}};
  // The refused rows are an overlong "/", the surrogate U+D800, U+110000 just past the Unicode
  // limit, a sequence cut short and a lone continuation byte.
  for (const auto& r : rows) EXPECT_EQ(ValidUTF8(r.text), r.valid) << r.text;
  // The trailing x shows that decoding stops after the four bytes of the first character.
  std::string_view s = "\xf0\x9d\x84\x9ex";
  size_t i = 0;
  char32_t cp = 0;
  ASSERT_TRUE(DecodeUTF8(s, i, cp));
  EXPECT_EQ(cp, U'\U0001D11E');
  EXPECT_EQ(i, 4u);
  size_t bad = 0;
  EXPECT_FALSE(DecodeUTF8("\xc3", bad, cp));
  EXPECT_EQ(bad, 0u) << "an invalid sequence leaves the position alone";
}

TEST(Json, OrderOmitEmptyAndTypedReads) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = "a";
  JsonSetOmitEmpty(j, "empty", std::string());
  JsonSetOmitEmpty(j, "flag", false);
  JsonSetOmitEmpty(j, "set", true);
  // Keys come out in insertion order, zeta before alpha, and the empty string and false leave no
  // key behind.
  EXPECT_EQ(JsonDump(j), R"({"zeta":1,"alpha":"a","set":true})");
  // The invalid byte is replaced by U+FFFD, written as EF BF BD, instead of making the dump fail.
  EXPECT_EQ(JsonDump(Json(std::string("bad \xff utf8"))), "\"bad \xEF\xBF\xBD utf8\"");

  std::string s = "keep";
  bool b = false;
  int64_t n = 0;
  std::vector<std::string> list;
  // A null leaves the target at its earlier value, which is why s starts as "keep"; the unknown
  // key "extra" is ignored.
  Error err = JsonDecodeObject(R"({"s":null,"b":true,"n":42,"list":["x","y"],"extra":{}})",
                               [&](JsonReader& r) { r.Str("s", s).Bool("b", b).Int("n", n).StrList("list", list); });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));

  // Three separate failures: a value of the wrong type, a top level that is not an object, and
  // text that ends early.
  EXPECT_TRUE(JsonDecodeObject(R"({"s":5})", [&](JsonReader& r) { r.Str("s", s); }));
  EXPECT_TRUE(JsonDecodeObject(R"([1])", [&](JsonReader&) {}));
  EXPECT_TRUE(JsonDecodeObject(R"({"s":)", [&](JsonReader&) {}));
}

TEST(Json, IntegersOutsideInt64AreRefusedNotWrapped) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  // Whole numbers are accepted even when written as 9.0 or -4e3. The refused rows start at 2^63,
  // one above INT64_MAX; 9.2233720368547758e18 is there because it rounds to 2^63 as a double.
  for (const auto& c : std::vector<Case>{
           {R"({"n": 9.0})", true, 9},
           {R"({"n": -4e3})", true, -4000},
           {R"({"n": -9223372036854775808})", true, INT64_MIN},
           {R"({"n": 9223372036854775807})", true, INT64_MAX},
           {R"({"n": 9223372036854775808})", false, 0},
           {R"({"n": 18446744073709551615})", false, 0},
           {R"({"n": 9.2233720368547758e18})", false, 0},
           {R"({"n": 1e300})", false, 0},
           {R"({"n": -1e300})", false, 0},
           {R"({"n": 1.5})", false, 0},
       }) {
    // Starts at zero so that the last check also shows a refused number leaves the target
    // untouched.
    int64_t n = 0;
    Error err = JsonDecodeObject(c.text, [&](JsonReader& r) { r.Int("n", n); });
    EXPECT_EQ(!err, c.ok) << c.text;
    EXPECT_EQ(n, c.want) << c.text;
  }
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", R"("")"},
      {"plain ü €", "\"plain ü €\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                 // not UTF-8: byte escapes
      {"\xc2\x85|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u0085|\u2028|\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(HtmlEscape(R"(<a href="x">&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_STREQ(HttpStatusText(416), "Requested Range Not Satisfiable");
  // An unknown status gives an empty string, not a null pointer.
  EXPECT_STREQ(HttpStatusText(299), "");
}

TEST(URL, DecodeEscapeAndQueries) {
  // A plus sign is literal in a path but means a space in a query component.
  EXPECT_EQ(PercentDecode("a%2Fb+c", UrlPart::Path).value, "a/b+c");
  EXPECT_EQ(PercentDecode("a%2fb+c", UrlPart::QueryComponent).value, "a/b c");
  for (const char* bad : {"%", "%4", "%zz", "a%g0"}) EXPECT_TRUE(PercentDecode(bad, UrlPart::Path).err) << bad;
  EXPECT_TRUE(PercentDecode("ex%41mple", UrlPart::Host).err) << "only non-ASCII may be escaped in a host";
  EXPECT_EQ(QueryEscape("a b/ü~"), "a+b%2F%C3%BC~");
  // An escaped slash keeps the text within one path segment, while ";" and "@" may stay as they
  // are.
  EXPECT_EQ(PathEscape("a b/c;d@"), "a%20b%2Fc;d@");
  QueryPairs want = {{"a", "1"}, {"b", ""}, {"c d", "x=y"}, {"a", "2"}};
  // The empty piece between the ampersands, the bad escape and the piece with a semicolon are
  // dropped without failing the rest. Order and the repeated key a are kept.
  EXPECT_EQ(ParseQuery("a=1&&b&c+d=x%3Dy&bad=%zz&semi=1;2&a=2"), want);

  // One address covers several rules: the scheme is lower-cased, %25 before the zone becomes a
  // plain percent sign, and the brackets stay in host but not in the hostname.
  auto [u, err] = ParseURL("HTTPS://user@[::1%25eth0]:8443/p%20q?x=1#frag");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.hasUser);
  EXPECT_EQ(u.host, "[::1%eth0]:8443");
  EXPECT_EQ(HostnameOf(u.host), "::1%eth0");
  EXPECT_EQ(u.rawQuery, "x=1");
  // With no slash after the scheme the rest is opaque, and the query is still split off.
  EXPECT_EQ(ParseURL("mailto:a@b.example?subject=hi").value.opaque, "a@b.example");
  // In order: an empty scheme, a scheme starting with a digit, a space in the host, an unclosed
  // bracket, a port that is not a number and a cut escape.
  for (const char* bad : {":x", "1http:x", "http://a b/", "http://[::1/", "http://h:port/", "http://h/c%"}) {
    EXPECT_TRUE(ParseURL(bad).err) << bad;
  }
}
