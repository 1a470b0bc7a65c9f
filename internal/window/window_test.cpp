/*
 * Runs Save and Load against real files in a temporary folder. Each test points XDG_STATE_HOME
 * there, so Path resolves inside it and both functions work on that file. The cases cover a round
 * trip, contents that do or do not decode, and a state folder that cannot be created.
 */
#include "internal/window/window.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/testutil/testutil.h"

namespace quelt::window {
namespace {

using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

TEST(WindowPos, SavesAndLoadsUnderTheStateFolder) {
  TempDir dir;
  ScopedEnv state("XDG_STATE_HOME", dir / "state");
  EXPECT_EQ(Path(), dir / "state/Quelt/Client/window.json");
  EXPECT_FALSE(Load().has_value());  // first start

  // An Error that tests false means success, so ASSERT_FALSE is the passing case here.
  ASSERT_FALSE(Save({1200, 140}));  // creates the folders
  EXPECT_EQ(ReadFile(Path()), R"({"x":1200,"y":140})");
  ASSERT_TRUE(Load().has_value());
  EXPECT_EQ(*Load(), (Pos{1200, 140}));

  ASSERT_FALSE(Save({-1920, -32000}));  // left monitors, minimised readings
  EXPECT_EQ(*Load(), (Pos{-1920, -32000}));
  // Only the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "state/Quelt/Client"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WindowPos, BadFilesGiveNoPosition) {
  TempDir dir;
  ScopedEnv state("XDG_STATE_HOME", dir.path());
  std::filesystem::create_directories(dir / "Quelt/Client");
  struct Row {
    const char* text;
    std::optional<Pos> want;
  };
  // A missing key stays 0, unknown keys are ignored and both int32_t limits fit; one past the
  // limit, a fraction or a string rejects the whole file.
  Row rows[] = {
      {R"({"x":5})", Pos{5, 0}},
      {R"({"y":-7,"other":true})", Pos{0, -7}},
      {R"({"x":2147483647,"y":-2147483648})", Pos{2147483647, -2147483648}},
      {R"({"x":2147483648,"y":0})", std::nullopt},
      {R"({"x":1.5,"y":0})", std::nullopt},
      {R"({"x":"1","y":0})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    WriteFile(Path(), r.text);
    EXPECT_EQ(Load(), r.want) << r.text;
  }
}

TEST(WindowPos, UnwritableFolderIsAnError) {
  TempDir dir;
  // A regular file stands where the state folder should be, so creating folders below it fails
  // whatever the user's permissions.
  WriteFile(dir / "file", "x");
  ScopedEnv state("XDG_STATE_HOME", dir / "file");
  EXPECT_TRUE(Save({1, 2}));
  EXPECT_FALSE(Load().has_value());
}

}  // namespace
}  // namespace quelt::window
