// The keyring tests run through keyring_session.sh, which starts a private
// D-Bus session with its own unlocked GNOME Keyring.
#include "internal/secret/secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/testutil/testutil.h"

namespace quelt::secret {
namespace {

using detail::DecodeUTF16LE;
using detail::EncodeUTF16LE;

// Every row runs in both directions, so the encoder and the decoder are each held to fixed bytes
// and not merely to each other.
TEST(Encoding, PasswordBlobsAreUTF16LittleEndian) {
  struct Row {
    const char* what;
    std::string text;
    std::string blob;
  };
  // The explicit lengths keep the zero bytes, as a string built from a bare literal would end at
  // the first one.
  Row rows[] = {
      {"ascii", "ab", std::string("a\0b\0", 4)},
      {"four characters, one accented", "pàss", std::string("p\0\xe0\0s\0s\0", 8)},
      {"outside the BMP: a surrogate pair", "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
      {"three-byte UTF-8", "\xE2\x82\xAC", "\xAC\x20"},
      {"empty", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(EncodeUTF16LE(r.text), r.blob) << r.what;
    EXPECT_EQ(DecodeUTF16LE(r.blob), r.text) << r.what;
  }
  // Reading: an odd last byte is dropped, unpaired surrogates become U+FFFD.
  EXPECT_EQ(DecodeUTF16LE(std::string("a\0b", 3)), "a");
  EXPECT_EQ(DecodeUTF16LE("x"), "");
  // The high surrogate has an ordinary unit after it, which must survive as "a". The literal is
  // split so that the letter is not read as one more digit of the hex escape.
  EXPECT_EQ(DecodeUTF16LE(std::string("\x3D\xD8" "a\0", 4)), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(DecodeUTF16LE(std::string("\x00\xDE", 2)), "\xEF\xBF\xBD");
  EXPECT_EQ(DecodeUTF16LE("\x3D\xD8"), "\xEF\xBF\xBD");
  // Writing: invalid UTF-8 is stored as U+FFFD, one per bad byte.
  EXPECT_EQ(EncodeUTF16LE("a\xFF"), std::string("a\0\xFD\xFF", 4));
  // A lead byte with nothing after it counts as one bad byte.
  EXPECT_EQ(EncodeUTF16LE("\xC3"), "\xFD\xFF");
  // These three bytes would spell U+D800, which UTF-8 forbids, so each byte is refused separately
  // and gives its own FD FF.
  EXPECT_EQ(EncodeUTF16LE("\xED\xA0\x80"), "\xFD\xFF\xFD\xFF\xFD\xFF");  // an encoded surrogate
}

// Both conditions are fatal assertions, and a fatal failure in SetUp keeps the test body from
// running, so no test writes anything before they hold.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never run against the user's own keyring.
    ASSERT_NE(std::getenv("QUELT_KEYRING_SESSION"), nullptr) << "run through internal/secret/keyring_session.sh";
    ASSERT_TRUE(Available()) << Problem();
  }
};

TEST_F(Keyring, AvailableWithoutProblem) { EXPECT_EQ(Problem(), ""); }

TEST_F(Keyring, PasswordsRoundTrip) {
  struct Row {
    std::string key;
    std::string password;
    // Counted in bytes, two for each UTF-16 unit: "pàss" has four units and so 8, although its
    // UTF-8 form takes five bytes.
    size_t blobSize;
  };
  Row rows[] = {
      {"alice", "pàss", 8},
      {"José", "\xF0\x9D\x84\x9E" "clef", 12},  // U+1D11E is two units
      {"CORP\\bob", "  spaced  ", 20},
      {"carol@example.org", std::string(1000, 'z'), 2000},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(Set(r.key, r.password)) << r.key;
    auto [got, err] = Get(r.key);
    EXPECT_FALSE(err) << r.key << ": " << err.message();
    EXPECT_EQ(got, r.password) << r.key;
    EXPECT_TRUE(Has(r.key));
    // Looks beneath Get at the stored bytes. ReadBlob folds the target's case as Set does, so
    // "CORP\\bob" is found under its original spelling.
    auto [raw, rerr] = detail::ReadBlob("quelt-client:" + r.key);
    ASSERT_FALSE(rerr);
    EXPECT_TRUE(raw.found);
    EXPECT_EQ(raw.data.size(), r.blobSize) << r.key;
    EXPECT_EQ(raw.data, EncodeUTF16LE(r.password));
  }
  // Replacing keeps one value.
  ASSERT_FALSE(Set("alice", "second"));
  EXPECT_EQ(Get("alice").value, "second");
  // Target names ignore letter case: "ALICE" is alice's credential.
  EXPECT_EQ(Get("ALICE").value, "second");
  // Also removes the replaced password of alice, so nothing is left for the other tests that share
  // this keyring.
  for (const auto& r : rows) {
    EXPECT_FALSE(Delete(r.key));
    EXPECT_FALSE(Has(r.key));
  }
}

TEST_F(Keyring, MissingAndEmptySecretsReadAsNoStoredPassword) {
  auto [v, err] = Get("never-set");
  EXPECT_EQ(err.message(), "no stored password");
  EXPECT_TRUE(Is(err, ErrNoStoredPassword));
  // An Error converts to true when it holds a fault, so a false value here means that deleting an
  // absent item succeeded.
  EXPECT_FALSE(Delete("never-set"));
  EXPECT_FALSE(DeleteToken("never-set"));
  EXPECT_EQ(GetToken("never-set").err.message(), "no stored password");
  EXPECT_FALSE(Has("never-set"));

  ASSERT_FALSE(Set("dave", "x"));
  ASSERT_FALSE(Delete("dave"));
  EXPECT_EQ(Get("dave").err.message(), "no stored password");

  struct Row {
    const char* what;
    std::string blob;
  };
  // The two blobs reach the same answer by different ways: fetch itself rejects the empty one,
  // while the single byte passes fetch and only becomes empty text when Get decodes it.
  Row empties[] = {{"empty blob", ""}, {"one byte", "a"}};
  for (const auto& r : empties) {
    ASSERT_FALSE(detail::WriteBlob("quelt-client:erin", "erin", r.blob)) << r.what;
    EXPECT_EQ(Get("erin").err.message(), "no stored password") << r.what;
    EXPECT_FALSE(Has("erin")) << r.what;
  }
  ASSERT_FALSE(SetToken("erin", ""));
  EXPECT_EQ(GetToken("erin").err.message(), "no stored password");
  ASSERT_FALSE(Delete("erin"));
  ASSERT_FALSE(DeleteToken("erin"));
}

// Five bytes make two whole units, "o" and "k", with "!" left over. Set writes whole units only,
// so the blob has to be planted with WriteBlob.
TEST_F(Keyring, OddLengthBlobDropsTheLastByte) {
  ASSERT_FALSE(detail::WriteBlob("quelt-client:frank", "frank", std::string("o\0k\0!", 5)));
  auto [v, err] = Get("frank");
  EXPECT_FALSE(err);
  EXPECT_EQ(v, "ok");
  EXPECT_FALSE(Delete("frank"));
}

TEST_F(Keyring, TokensAndPasswordsAreSeparate) {
  const std::string key = "grace@corvel.example.org:443";
  ASSERT_FALSE(SetToken(key, "refresh-token-1"));
  // Only the token exists at this point, so a password lookup that strayed to the token's target
  // would show up here.
  EXPECT_EQ(Get(key).err.message(), "no stored password");
  ASSERT_FALSE(Set(key, "pw"));
  EXPECT_EQ(GetToken(key).value, "refresh-token-1");
  EXPECT_EQ(Get(key).value, "pw");
  // The token is stored as its own bytes, binary ones included.
  std::string binary("\x00\xff\xfe tok\x80", 8);
  // The value starts with a zero byte and is not valid UTF-8, so any C-string handling or text
  // conversion on the way would change it.
  ASSERT_FALSE(SetToken(key, binary));
  auto [raw, rerr] = detail::ReadBlob("quelt-client-sso:" + key);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(raw.data, binary);
  EXPECT_EQ(GetToken(key).value, binary);

  ASSERT_FALSE(DeleteToken(key));
  EXPECT_EQ(GetToken(key).err.message(), "no stored password");
  EXPECT_EQ(Get(key).value, "pw");
  ASSERT_FALSE(Delete(key));
}

TEST_F(Keyring, UnusableKeysAreRefusedBeforeTheStore) {
  std::string nul("a\0b", 3);
  // Calls that return a Result contribute their err, so both kinds fit in one array. The last key
  // has no zero character and fails the UTF-8 check instead.
  Error errs[] = {Set(nul, "x"), Get(nul).err, Delete(nul), SetToken(nul, "t"), GetToken("\xFF").err};
  for (const auto& e : errs) {
    EXPECT_TRUE(e);
    // Callers recognise an empty store by this exact text, so a refused key must not produce it.
    EXPECT_NE(e.message(), "no stored password");
    EXPECT_NE(e.message().find("invalid argument"), std::string::npos) << e.message();
  }
  // Had the key been cut at its zero character, the password would have landed under this target.
  EXPECT_FALSE(detail::ReadBlob("quelt-client:a").value.found);
}

// The store without any D-Bus session: refused everywhere, nothing written.
// Runs in a child process (below), since the library keeps its connection.
TEST(SecretUnavailable, DISABLED_Child) {
  // A bus can also be found or started through a display, so the display variables go together
  // with the address. All three must be gone before the first connection is tried.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(Available());
  std::string problem = Problem();
  EXPECT_NE(problem, "");
  EXPECT_NE(problem.find("Secret Service"), std::string::npos) << problem;
  Error errs[] = {Set("henry", "pw"), Get("henry").err, Delete("henry"), SetToken("henry", "t"),
                  GetToken("henry").err, DeleteToken("henry")};
  for (const auto& e : errs) {
    // Is looks through the wrapping, as the message itself also carries the platform's reason.
    EXPECT_TRUE(Is(e, ErrUnavailable)) << e.message();
    EXPECT_NE(e.message(), "no stored password");
  }
  EXPECT_FALSE(Has("henry"));
}

// Runs this same binary again with only the child test selected and its home and XDG directories
// pointed into a temporary tree. A secret written to a file in one of them would then be seen.
TEST(SecretUnavailable, WithoutASessionEveryCallIsRefusedAndNothingIsWritten) {
  testutil::TempDir dir;
  std::vector<std::string> dirs = {"home", "data", "config", "state", "cache", "run"};
  for (const auto& d : dirs) std::filesystem::create_directories(dir / d);
  // The XDG rules require the runtime directory to be open to its owner alone.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  auto res = testutil::Run({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=SecretUnavailable.DISABLED_Child"},
                           {"HOME=" + (dir / "home"), "XDG_DATA_HOME=" + (dir / "data"),
                            "XDG_CONFIG_HOME=" + (dir / "config"), "XDG_STATE_HOME=" + (dir / "state"),
                            "XDG_CACHE_HOME=" + (dir / "cache"), "XDG_RUNTIME_DIR=" + (dir / "run")},
                           std::chrono::seconds(60));
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  // A filter that matches no test also exits with 0, so the count is what proves that the child
  // ran.
  EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
  for (const auto& d : dirs) {
    EXPECT_TRUE(std::filesystem::is_empty(dir / d)) << d << " got a file";
  }
  // And the real store of this session did not get it either.
  if (std::getenv("QUELT_KEYRING_SESSION")) {
    EXPECT_FALSE(detail::ReadBlob("quelt-client:henry").value.found);
    EXPECT_FALSE(detail::ReadBlob("quelt-client-sso:henry").value.found);
  }
}

}  // namespace
}  // namespace quelt::secret
