/*
 * Saves and loads pairing files in temporary folders and checks the exact errors for files that
 * must be refused. A saved file is read back both as raw bytes and through LoadPairing, so its
 * JSON layout is fixed as well as its meaning. The refused files differ from a good one in one
 * respect each, which shows which check turned them away.
 */
#include "internal/chatcrypto/pairing_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"

namespace vorn::chatcrypto {
namespace {

namespace fs = std::filesystem;

const std::string kRecovery = base::Base64Encode(std::string(32, '\x42'));
constexpr std::string_view kRunner = "run_abc";
constexpr std::string_view kConsole = "https://console.example";

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one would
  // show up as a mismatch.
  return st.st_mode & 07777;
}

TEST(Pairing, SavedOnceAsAPrivateFileAndLoadedBack) {
  testutil::TempDir tmp;
  const fs::path path = tmp.path() / "home" / "chat-encryption.json";
  // The added blank and line feed show that the text is stored untrimmed, while the id is the same
  // as for the bare key because Parse trims.
  auto id = SavePairing(path, " " + kRecovery + "\n", kRunner, kConsole);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, Parse(kRecovery)->ID());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);
  // The recovery key text is kept exactly as given.
  EXPECT_EQ(testutil::ReadFile(path), R"({"recovery":" )" + kRecovery +
                                          R"(\n","runner_id":"run_abc","server_url":"https://console.example"})");

  auto key = LoadPairing(path, kRunner, kConsole);
  ASSERT_TRUE(key) << key.error().Message();
  ASSERT_NE(*key, nullptr);
  EXPECT_EQ((*key)->ID(), *id);

  const std::string before = testutil::ReadFile(path);
  // A different key is used, so a replaced file would show in the comparison of its contents.
  auto again = SavePairing(path, base::Base64Encode(std::string(32, 'z')), kRunner, kConsole);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "could not create pairing file; an existing pairing cannot be replaced");
  EXPECT_EQ(testutil::ReadFile(path), before);
  // One entry in the folder means that the refused save left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// The checks come before anything is written, so none of the three refusals may leave a file.
TEST(Pairing, SaveChecksTheKeyAndTheLinkFirst) {
  testutil::TempDir tmp;
  const fs::path path = tmp.path() / "chat-encryption.json";
  EXPECT_EQ(SavePairing(path, "short", kRunner, kConsole).error().Message(),
            "recovery key must encode exactly 32 random bytes");
  EXPECT_EQ(SavePairing(path, kRecovery, "", kConsole).error().Message(),
            "link this runner before pairing encryption");
  EXPECT_EQ(SavePairing(path, kRecovery, kRunner, "").error().Message(),
            "link this runner before pairing encryption");
  EXPECT_FALSE(fs::exists(path));
}

// No file is a success holding a null key. Treating it as an error would stop a machine that was
// never paired.
TEST(Pairing, AMissingFileMeansNotPaired) {
  testutil::TempDir tmp;
  auto key = LoadPairing(tmp.path() / "chat-encryption.json", kRunner, kConsole);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, nullptr);
}

TEST(Pairing, LoadRefusesFilesThatAreNotPrivateOrNotOurs) {
  testutil::TempDir tmp;
  const std::string good =
      R"({"recovery":")" + kRecovery + R"(","runner_id":"run_abc","server_url":"https://console.example"})";
  const std::string not_private = "encryption pairing must be a private, owner-only file";
  const std::string not_ours = "encryption pairing belongs to another runner or console";
  struct Case {
    std::string name, content;
    int mode;
    std::string want;
  };
  // The oversized file is padded with blanks, so it is still good JSON and its size alone is at
  // fault. One trailing slash makes another console, because the URLs are compared as plain text.
  // Broken JSON shares the message of a foreign pairing. "AAAA" decodes to 3 bytes, and its error
  // comes from Parse, which runs after the runner and console have matched.
  const std::vector<Case> cases = {
      {"group-readable", good, 0640, not_private},
      {"world-readable", good, 0604, not_private},
      {"2,049 bytes", good + std::string(2049 - good.size(), ' '), 0600, not_private},
      {"another runner", R"({"recovery":")" + kRecovery + R"(","runner_id":"run_x","server_url":"https://console.example"})",
       0600, not_ours},
      {"another console", R"({"recovery":")" + kRecovery + R"(","runner_id":"run_abc","server_url":"https://console.example/"})",
       0600, not_ours},
      {"not JSON", "{recovery", 0600, not_ours},
      {"bad key", R"({"recovery":"AAAA","runner_id":"run_abc","server_url":"https://console.example"})", 0600,
       "recovery key must encode exactly 32 random bytes"},
  };
  for (const auto& c : cases) {
    // The chmod after the write sets the mode exactly, since the umask does not apply to it.
    const fs::path p = tmp.Write(c.name + ".json", c.content, c.mode);
    ::chmod(p.c_str(), static_cast<mode_t>(c.mode));
    auto key = LoadPairing(p, kRunner, kConsole);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().Message(), c.want) << c.name;
  }
  // 2,048 bytes exactly is fine.
  const fs::path edge = tmp.Write("edge.json", good + std::string(2048 - good.size(), ' '), 0600);
  ::chmod(edge.c_str(), 0600);
  EXPECT_TRUE(LoadPairing(edge, kRunner, kConsole));
}

// Both have owner-only modes, so the refusal must come from the regular-file check. The pipe has
// no writer: a blocking open would wait here for ever, but with O_NONBLOCK it returns at once and
// fstat can look at it.
TEST(Pairing, LoadRefusesFoldersAndPipesWithoutWaiting) {
  testutil::TempDir tmp;
  fs::create_directory(tmp.path() / "dir.json");
  ::chmod((tmp.path() / "dir.json").c_str(), 0700);
  const fs::path fifo = tmp.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {tmp.path() / "dir.json", fifo}) {
    auto key = LoadPairing(p, kRunner, kConsole);
    ASSERT_FALSE(key) << p;
    EXPECT_EQ(key.error().Message(), "encryption pairing must be a private, owner-only file");
  }
}

}  // namespace
}  // namespace vorn::chatcrypto
