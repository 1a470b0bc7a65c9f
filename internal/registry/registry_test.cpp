/*
 * Exercises the registry through its public calls against real files in a temporary folder, with
 * environment variables pointing both hives there. Some tests write through the API and inspect
 * the resulting file and its mode; others place hand-written JSON first and check how it is read,
 * updated or refused. Errors are compared by kind with Is, so message wording can change freely.
 * The last test stands apart from the fixture because it needs the variables unset.
 */
#include "internal/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/testutil/testutil.h"

namespace quelt::registry {
namespace {

using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

// Four parts, so the key file lies three folders below the root.
const std::string kPolicy = "SOFTWARE\\Policies\\Tessorn\\QueltClient";

class RegistryTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two variables below are built from its path, and members are
  // destroyed in reverse order, so the environment is released before the folder.
  TempDir dir;
  ScopedEnv machine{"QUELT_REGISTRY_MACHINE", dir / "machine"};
  ScopedEnv user{"QUELT_REGISTRY_USER", dir / "user"};

  // Bypasses Write so that a test can store text Write would never produce. The path is relative
  // to the machine root, and rel includes the ".json" suffix.
  void writeKey(const std::string& rel, const std::string& text) {
    std::filesystem::path p = dir / ("machine/" + rel);
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p.string(), text);
  }
};

// Five writes go to one key, so each after the first must load the file and carry the earlier
// values along.
TEST_F(RegistryTest, RoundTripsEveryTypeInTheDocumentedFile) {
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Corvel", Value::Sz("corvel.example.org")));
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Path", Value::ExpandSz("%HOME%/x")));
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Servers", Value::MultiSz({"a.example", "b.example"})));
  // This and the next line use the largest value of each width, 2^32 - 1 and 2^64 - 1. A detour
  // through a signed or floating-point number would show up as a changed value.
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Off", Value::Dword(4294967295u)));
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Big", Value::Qword(18446744073709551615ull)));

  auto [s, e1] = ReadString(Hive::Machine, kPolicy, "Corvel");
  EXPECT_FALSE(e1);
  EXPECT_EQ(s, "corvel.example.org");
  auto [x, e2] = ReadString(Hive::Machine, kPolicy, "Path");
  EXPECT_FALSE(e2);
  EXPECT_EQ(x, "%HOME%/x");
  auto [m, e3] = ReadMultiString(Hive::Machine, kPolicy, "Servers");
  EXPECT_FALSE(e3);
  EXPECT_EQ(m, (std::vector<std::string>{"a.example", "b.example"}));
  auto [d, e4] = ReadDword(Hive::Machine, kPolicy, "Off");
  EXPECT_FALSE(e4);
  EXPECT_EQ(d, 4294967295u);
  auto [q, e5] = ReadQword(Hive::Machine, kPolicy, "Big");
  EXPECT_FALSE(e5);
  EXPECT_EQ(q, 18446744073709551615ull);
  // ReadInteger must accept both widths, so it is tried on the dword and the qword already stored.
  auto [i1, e6] = ReadInteger(Hive::Machine, kPolicy, "Off");
  EXPECT_FALSE(e6);
  EXPECT_EQ(i1, 4294967295u);
  auto [i2, e7] = ReadInteger(Hive::Machine, kPolicy, "Big");
  EXPECT_FALSE(e7);
  EXPECT_EQ(i2, 18446744073709551615ull);

  // The key maps to a readable file below the root, one folder per part.
  std::string path = dir / "machine/SOFTWARE/Policies/Tessorn/QueltClient.json";
  // KeyFile should give the very path that Write used, built here by hand from the documented
  // layout.
  auto [kf, kerr] = KeyFile(Hive::Machine, kPolicy);
  EXPECT_FALSE(kerr);
  EXPECT_EQ(kf, path);
  // Parsing the file directly checks the stored format; a round trip alone would also pass if
  // reader and writer shared the same mistake.
  auto [j, perr] = JsonParse(ReadFile(path));
  ASSERT_FALSE(perr);
  EXPECT_EQ(j["Corvel"]["type"], "sz");
  EXPECT_EQ(j["Servers"]["value"][1], "b.example");
  EXPECT_EQ(j["Off"]["type"], "dword");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // policy must be readable by every user

  // A second write of one value keeps the others.
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Corvel", Value::Sz("other")));
  auto [m2, e8] = ReadMultiString(Hive::Machine, kPolicy, "Servers");
  EXPECT_FALSE(e8);
  EXPECT_EQ(m2.size(), 2u);
}

TEST_F(RegistryTest, TellsAbsentKeyAbsentValueAndWrongType) {
  // Nothing has been written yet, so even the machine root is missing, and that too must count as
  // an absent key.
  auto [v0, missingKey] = ReadString(Hive::Machine, kPolicy, "Corvel");
  EXPECT_TRUE(Is(missingKey, ErrKeyNotFound)) << missingKey.message();

  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Name", Value::Sz("x")));
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "Count", Value::Dword(3)));
  ASSERT_FALSE(Write(Hive::Machine, kPolicy, "List", Value::MultiSz({"a"})));
  auto [v1, missingValue] = ReadString(Hive::Machine, kPolicy, "Corvel");
  EXPECT_TRUE(Is(missingValue, ErrValueNotFound)) << missingValue.message();
  // The two kinds of absence must stay distinct, since a caller may treat a missing key
  // differently from a missing value.
  EXPECT_FALSE(Is(missingValue, ErrKeyNotFound));

  struct Case {
    const char* what;
    Error err;
  };
  // The reads run while the array is built and only their errors are kept. "qword of dword" shows
  // that no widening takes place, although a 3 would fit.
  Case cases[] = {
      {"dword of sz", ReadDword(Hive::Machine, kPolicy, "Name").err},
      {"qword of dword", ReadQword(Hive::Machine, kPolicy, "Count").err},
      {"integer of sz", ReadInteger(Hive::Machine, kPolicy, "Name").err},
      {"string of dword", ReadString(Hive::Machine, kPolicy, "Count").err},
      {"string of multi_sz", ReadString(Hive::Machine, kPolicy, "List").err},
      {"multi_sz of sz", ReadMultiString(Hive::Machine, kPolicy, "Name").err},
  };
  for (const auto& c : cases) EXPECT_TRUE(Is(c.err, ErrWrongType)) << c.what << ": " << c.err.message();

  // A subkey below a key is its own file: the parent's values are not its own.
  auto [v2, sub] = ReadString(Hive::Machine, kPolicy + "\\Sub", "Name");
  // The parent is the file QueltClient.json, while the subkey would be Sub.json in a folder
  // QueltClient that does not exist.
  EXPECT_TRUE(Is(sub, ErrKeyNotFound));
  // The hives are separate.
  auto [v3, other] = ReadString(Hive::User, kPolicy, "Name");
  EXPECT_TRUE(Is(other, ErrKeyNotFound));
}

TEST_F(RegistryTest, KeyPathsNeverLeaveTheRoot) {
  // The cases fail for different reasons: one or two lone backslashes are stripped to an empty
  // key, a doubled one in the middle gives an empty part, "a\.." has a dot part, and "/etc/passwd"
  // has a slash inside its single part.
  const char* bad[] = {"",           "\\",          "..",          "SOFTWARE\\..\\..\\etc", "a\\.\\b",
                       "a\\\\b",     "a/b",         "../outside",  "a\\..",                 "\\\\",
                       "/etc/passwd"};
  for (const char* key : bad) {
    auto [v, rerr] = ReadString(Hive::Machine, key, "x");
    EXPECT_TRUE(Is(rerr, ErrBadKeyPath)) << "read " << key << ": " << rerr.message();
    // Writes use the user hive so that the check after the loop can look for its root folder.
    EXPECT_TRUE(Is(Write(Hive::User, key, "x", Value::Sz("y")), ErrBadKeyPath)) << "write " << key;
  }
  // The length is given because the constructor would otherwise stop at the zero byte and yield
  // the valid key "a".
  std::string nul("a\0b", 3);
  EXPECT_TRUE(Is(Write(Hive::User, nul, "x", Value::Sz("y")), ErrBadKeyPath));
  // Nothing was created anywhere by the refused writes.
  EXPECT_FALSE(std::filesystem::exists(dir / "user"));
  // Counts the entries of the temporary folder itself, so a file that escaped the user root by one
  // level would be noticed as well.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 0);

  // Leading and trailing separators are tolerated.
  ASSERT_FALSE(Write(Hive::User, "\\SOFTWARE\\Tessorn\\", "v", Value::Dword(1)));
  EXPECT_TRUE(std::filesystem::exists(dir / "user/SOFTWARE/Tessorn.json"));
  struct stat st;
  ASSERT_EQ(stat((dir / "user/SOFTWARE/Tessorn.json").c_str(), &st), 0);
  // User keys are private to their owner, in contrast to the 0644 of the machine hive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, MatchesKeysAndNamesIgnoringCase) {
  // The file is placed by hand so that its spelling is fixed before other spellings are tried.
  writeKey("SOFTWARE/Policies/Tessorn/QueltClient.json", R"({"Corvel": {"type": "sz", "value": "c.example"}})");
  // Each folder level, the file name and the value name differ in case from what is stored, so
  // matching has to work at every step.
  auto [v, err] = ReadString(Hive::Machine, "software\\POLICIES\\tessorn\\queltclient", "corvel");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(v, "c.example");
  // A write through another spelling updates the same file and entry.
  ASSERT_FALSE(Write(Hive::Machine, "Software\\Policies\\Tessorn\\QUELTCLIENT", "CORVEL", Value::Sz("d.example")));
  auto [j, perr] = JsonParse(ReadFile(dir / "machine/SOFTWARE/Policies/Tessorn/QueltClient.json"));
  ASSERT_FALSE(perr);
  // One member means the write reused the stored entry; two would mean "CORVEL" had been added
  // next to "Corvel".
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["Corvel"]["value"], "d.example");
}

TEST_F(RegistryTest, MalformedFilesAreErrorsAndAreNotOverwritten) {
  struct Case {
    const char* what;
    const char* text;
  };
  // Ordered roughly as the decoder checks: the text, the top level, the entry, its type, then its
  // data. 4294967296 is a valid integer that is one too large for a dword, so it reaches the range
  // check.
  Case cases[] = {
      {"not JSON", "{\"Corvel\": "},
      {"empty file", ""},
      {"an array", "[1,2]"},
      {"entry not an object", R"({"V": "plain"})"},
      {"no type", R"({"V": {"value": "x"}})"},
      {"unknown type", R"({"V": {"type": "binary", "value": "x"}})"},
      {"no data", R"({"V": {"type": "sz"}})"},
      {"sz holding a number", R"({"V": {"type": "sz", "value": 5}})"},
      {"negative dword", R"({"V": {"type": "dword", "value": -1}})"},
      {"dword too large", R"({"V": {"type": "dword", "value": 4294967296}})"},
      {"fractional qword", R"({"V": {"type": "qword", "value": 1.5}})"},
      {"multi_sz with a number", R"({"V": {"type": "multi_sz", "value": ["a", 2]}})"},
  };
  // Each round replaces the same file, and V is the name requested throughout, so the faulty entry
  // is the one decoded.
  for (const auto& c : cases) {
    writeKey("K.json", c.text);
    auto [v, err] = Read(Hive::Machine, "K", "V");
    EXPECT_TRUE(Is(err, ErrMalformed)) << c.what << ": " << err.message();
  }
  writeKey("K.json", "{broken");
  EXPECT_TRUE(Is(Write(Hive::Machine, "K", "V", Value::Sz("x")), ErrMalformed));
  // The refused write must leave the bytes as they were, so that a damaged file can still be
  // repaired by hand.
  EXPECT_EQ(ReadFile(dir / "machine/K.json"), "{broken");

  // A malformed entry of another value does not hide a good one.
  writeKey("K.json", R"({"Bad": {"type": "nope"}, "Good": {"type": "dword", "value": 7}})");
  // Only the requested entry is decoded, so the unknown type in "Bad" goes unnoticed here.
  auto [g, gerr] = ReadDword(Hive::Machine, "K", "Good");
  EXPECT_FALSE(gerr);
  EXPECT_EQ(g, 7u);

  // A folder where the key file should be.
  std::filesystem::create_directories(dir / "machine/D.json");
  // The path exists, so this must not be reported as an absent key.
  auto [d, derr] = Read(Hive::Machine, "D", "V");
  EXPECT_TRUE(Is(derr, ErrMalformed)) << derr.message();
}

TEST_F(RegistryTest, DeleteValueKeepsTheRest) {
  ASSERT_FALSE(Write(Hive::User, "K", "A", Value::Sz("a")));
  ASSERT_FALSE(Write(Hive::User, "K", "B", Value::Sz("b")));
  // The lower-case name removes the stored "A", showing that deletion ignores case as reading
  // does.
  EXPECT_FALSE(DeleteValue(Hive::User, "K", "a"));
  // B remains in the file, so the key still exists and the error concerns the value alone.
  EXPECT_TRUE(Is(ReadString(Hive::User, "K", "A").err, ErrValueNotFound));
  EXPECT_EQ(ReadString(Hive::User, "K", "B").value, "b");
  // An absent value and, on the next line, an absent key both succeed, so deleting can be repeated
  // without checking first.
  EXPECT_FALSE(DeleteValue(Hive::User, "K", "missing"));
  EXPECT_FALSE(DeleteValue(Hive::User, "Nokey", "A"));
}

// Only computes the two roots and opens no key file, so the real machine folder is not touched.
TEST(RegistryRoots, DefaultsFollowThePlatformFolders) {
  TempDir dir;
  // Passing nullopt removes the variable for the test's duration, so a setting in the developer's
  // environment cannot affect the result.
  ScopedEnv m("QUELT_REGISTRY_MACHINE", std::nullopt);
  ScopedEnv u("QUELT_REGISTRY_USER", std::nullopt);
  // Makes the user default predictable, independent of the home folder of whoever runs the test.
  ScopedEnv x("XDG_CONFIG_HOME", dir.path());
  EXPECT_EQ(Root(Hive::Machine).value, "/etc/quelt/registry");
  EXPECT_EQ(Root(Hive::User).value, dir / "quelt/registry");
}

}  // namespace
}  // namespace quelt::registry
