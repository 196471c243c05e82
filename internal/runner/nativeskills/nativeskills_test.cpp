/*
 * Checks which stored files count as skills, when a file on disk may be replaced, and what Install
 * leaves behind in real temporary folders. The selection and the write decision are tested on
 * made-up input, while the Install tests use the skill that is really built in and take its folder
 * name from Bundled.
 */
#include "internal/runner/nativeskills/nativeskills.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::nativeskills {
namespace {

namespace fs = std::filesystem;

TEST(Bundled, HoldsTheWatchdogSkillWithItsFrontMatterAndMarker) {
  const std::vector<Skill> skills = Bundled();
  // The count is exact, so storing another skill means changing this test as well.
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "vorn-create-watchdog");
  EXPECT_TRUE(skills[0].content.starts_with("---\nname: vorn-create-watchdog\ndescription: "));
  EXPECT_NE(skills[0].content.find("\nvorn-managed: true\n"), std::string::npos);
  EXPECT_NE(skills[0].content.find("vorn watchdog set --every"), std::string::npos);
}

TEST(Bundled, PassesOverFilesThatAreNotASkillsSkillFile) {
  // "b" comes before "a" to show the sorting. The others each break one rule: a wrong file name,
  // no skill folder, a different top folder, and one folder too deep.
  const StoredFile files[] = {
      {"skills/b/SKILL.md", "b"}, {"skills/a/SKILL.md", "a"}, {"skills/c/notes.md", "x"},
      {"skills/SKILL.md", "x"},   {"other/d/SKILL.md", "x"},  {"skills/e/f/SKILL.md", "x"},
  };
  const std::vector<Skill> skills = BundledFrom(files);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].name, "a");
  EXPECT_EQ(skills[1].name, "b");
}

TEST(ShouldWrite, WritesOnlyMissingOrOutdatedManagedFiles) {
  const std::string skill = "---\nname: s\nvorn-managed: true\n---\nnew\n";
  struct Case {
    std::string existing;
    bool read;
    bool write;
  } cases[] = {
      {"", false, true},
      {skill, true, false},
      {"---\nname: s\nvorn-managed: true\n---\nold\n", true, true},
      {"---\nname: s\n---\nmine\n", true, false},
      {"---\nname: s\nvorn-managed: true, says who\n---\n", true, false},  // not a whole line
      {"vorn-managed: true\n---\n", true, false},                          // no newline before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(ShouldWrite(c.existing, c.read, skill), c.write);
  }
}

TEST(Install, WritesEveryFolderKeepsOwnerFilesAndLeavesEqualFilesAlone) {
  testutil::TempDir tmp;
  const std::string claude = tmp.str() + "/claude/skills", codex = tmp.str() + "/codex/skills";
  const std::string name = Bundled().at(0).name;
  ASSERT_TRUE(Install({claude, codex}));
  const fs::path written = fs::path(claude) / name / "SKILL.md";
  EXPECT_EQ(testutil::ReadFile(written), Bundled()[0].content);
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(testutil::ReadFile(fs::path(codex) / name / "SKILL.md"), Bundled()[0].content);

  // An identical managed file is not rewritten: same file, same time.
  const auto mtime = fs::last_write_time(written);
  // An atomic write renames a new file into place, which would give another inode, so an equal
  // inode shows that no write took place.
  struct stat before {};
  ASSERT_EQ(::stat(written.c_str(), &before), 0);
  ASSERT_TRUE(Install({claude}));
  struct stat after {};
  ASSERT_EQ(::stat(written.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::last_write_time(written), mtime);

  // The owner's file stays byte for byte; an older managed one is replaced.
  const std::string owner = "---\nname: vorn-create-watchdog\n---\nmine\n";
  // Both files differ from the stored skill, so the marker alone decides which one is replaced.
  tmp.Write("claude/skills/" + name + "/SKILL.md", owner);
  tmp.Write("codex/skills/" + name + "/SKILL.md", "---\nvorn-managed: true\n---\nold\n");
  ASSERT_TRUE(Install({claude, codex}));
  EXPECT_EQ(testutil::ReadFile(written), owner);
  EXPECT_EQ(testutil::ReadFile(fs::path(codex) / name / "SKILL.md"), Bundled()[0].content);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(codex) / name), fs::directory_iterator()), 1);
}

TEST(Install, AFolderThatCannotBeWrittenStillLetsTheNextOneBe) {
  testutil::TempDir tmp;
  // A plain file takes the place of the first skills folder, so the skill's folder cannot be made
  // inside it. Install must report that and still serve the folder after it.
  tmp.Write("blocked", "a file where the skills folder should be");
  const std::string codex = tmp.str() + "/codex/skills";
  EXPECT_FALSE(Install({tmp.str() + "/blocked", codex}));
  EXPECT_TRUE(fs::exists(fs::path(codex) / Bundled().at(0).name / "SKILL.md"));
}

}  // namespace
}  // namespace vorn::nativeskills
