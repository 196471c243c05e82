// How conflicts stand for an agent that can only edit files, read from a
// real merge's index, and what the owner is told of those it left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gitx/gitx.h"
#include "internal/runner/delivery/conflicts.h"
#include "internal/testutil/testutil.h"

namespace vorn::delivery {
namespace {

using ::testing::ElementsAre;

void Git(const std::string& dir, const gitx::Args& args) {
  gitx::Args with = {"-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  with.insert(with.end(), args.begin(), args.end());
  auto out = gitx::Run(base::Background(), dir, with);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
}

TEST(ConflictShapes, TellsFromTheIndexWhatEachSideDid) {
  testutil::TempDir tmp;
  const std::string dir = tmp.str();
  Git(dir, {"init", "-q", "-b", "main"});
  for (const char* name : {"text.txt", "gone.txt", "kept.txt", "new line\n.txt"}) tmp.Write(name, "one\n");
  tmp.Write("logo.bin", std::string("\0one", 4));
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", "one"});
  Git(dir, {"checkout", "-q", "-b", "job"});
  for (const char* name : {"text.txt", "gone.txt", "new line\n.txt"}) tmp.Write(name, "job\n");
  tmp.Write("logo.bin", std::string("\0job", 4));
  Git(dir, {"rm", "-q", "kept.txt"});
  Git(dir, {"commit", "-q", "-am", "job"});
  Git(dir, {"checkout", "-q", "main"});
  for (const char* name : {"text.txt", "kept.txt", "new line\n.txt"}) tmp.Write(name, "main\n");
  tmp.Write("logo.bin", std::string("\0main", 5));
  Git(dir, {"rm", "-q", "gone.txt"});
  Git(dir, {"commit", "-q", "-am", "main"});
  Git(dir, {"checkout", "-q", "job"});
  ASSERT_FALSE(gitx::Run(base::Background(), dir, {"merge", "-q", "main"}));

  auto shapes = ConflictShapes(base::Background(), dir,
                               {"text.txt", "gone.txt", "kept.txt", "logo.bin", "new line\n.txt", "unknown.txt"});
  ASSERT_TRUE(shapes) << shapes.error().Message();
  EXPECT_THAT(*shapes, ElementsAre(ConflictedPath{"text.txt", ConflictShape::kLines},
                                   ConflictedPath{"gone.txt", ConflictShape::kDeletedOnBase},
                                   ConflictedPath{"kept.txt", ConflictShape::kDeletedHere},
                                   ConflictedPath{"logo.bin", ConflictShape::kBinary},
                                   ConflictedPath{"new line\n.txt", ConflictShape::kLines},
                                   ConflictedPath{"unknown.txt", ConflictShape::kLines}));
}

TEST(LeftForTheOwner, NamesOnlyWhatAShellSettlesWithCommandsThatTakeTheNameAsItIs) {
  EXPECT_EQ(LeftForTheOwner("/w", "main", {{"a.txt", ConflictShape::kLines}}), "");
  EXPECT_EQ(LeftForTheOwner("/w", "dev",
                            {{"a.txt", ConflictShape::kLines},
                             {"docs/old page.md", ConflictShape::kDeletedHere},
                             {"-x.png", ConflictShape::kBinary},
                             {"it's\n.txt", ConflictShape::kDeletedOnBase}}),
            "The agent can only edit files here, so these conflicts are left for you to settle in /w:\n"
            "- \"docs/old page.md\": deleted on this branch, changed on dev. `git rm -- 'docs/old page.md'` keeps the "
            "deletion, `git add -- 'docs/old page.md'` dev's version.\n"
            "- \"-x.png\": a binary file (or a link) changed on both sides. `git checkout --theirs -- '-x.png'` takes "
            "dev's version, `git checkout --ours -- '-x.png'` keeps this branch's; then `git add -- '-x.png'`.\n"
            "- \"it's\\n.txt\": deleted on dev, changed on this branch. `git rm -- <path>` keeps the deletion, "
            "`git add -- <path>` this branch's version.\n"
            "Once they are settled, the next turn or a publish delivers the merge.");
  std::vector<ConflictedPath> many;
  for (int i = 0; i < 13; ++i) many.push_back({"f" + std::to_string(i) + ".png", ConflictShape::kBinary});
  const std::string text = LeftForTheOwner("/w", "main", many);
  EXPECT_THAT(text, ::testing::HasSubstr("\"f9.png\""));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\"f10.png\"")));
  EXPECT_THAT(text, ::testing::HasSubstr("\n- and 3 more like these.\n"));
}

}  // namespace
}  // namespace vorn::delivery
