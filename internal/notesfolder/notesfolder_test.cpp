/*
 * Tries the notes folder against links, a FIFO and paths that lead out of it, on the real file
 * system. The fixture puts a job folder beside an owner's folder with a secret; the tests plant
 * links to that secret, call the functions and check what was read, replaced or removed, and that
 * the secret is unchanged. SetUp leaves the notes folder out, so a test can put a real folder or a
 * link in its place.
 */
#include "internal/notesfolder/notesfolder.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/testutil/testutil.h"

namespace vorn::notesfolder {
namespace {

namespace fs = std::filesystem;

// A job folder beside a folder of the owner's that holds a secret.
class NotesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = tmp_.Write("owner/secret", "the owner's secret\n");
    fs::create_directories(Job());
  }
  std::string Job() const { return (tmp_.path() / "job").string(); }
  fs::path Notes() const { return tmp_.path() / "job" / ".vorn"; }
  // Reads the file anew on each call, so a change made through a link would show.
  std::string Owner() const { return testutil::ReadFile(owner_); }

  testutil::TempDir tmp_;
  fs::path owner_;
};

TEST_F(NotesFolder, ReadsOnlyRegularFilesInsideIt) {
  fs::create_directories(Notes() / "folder");
  tmp_.Write("job/.vorn/PR.md", "Title\n");
  fs::create_symlink(owner_, Notes() / "absolute");
  // A relative link resolves from the folder that holds it: from job/.vorn two steps up, then into
  // owner.
  fs::create_symlink("../../owner/secret", Notes() / "relative");
  fs::create_directory_symlink(tmp_.path() / "owner", Notes() / "linked");
  // A plain blocking open of a FIFO for reading waits for a writer, so a careless read would hang
  // here.
  ASSERT_EQ(::mkfifo((Notes() / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(Read(Job(), "PR.md").value(), "Title\n");
  EXPECT_TRUE(base::IsNotExist(Read(Job(), "missing").error()));
  // "linked/secret" has its link in the middle of the path, where refusing a link only as the last
  // part would not help.
  for (const char* name : {"absolute", "relative", "linked/secret", "folder", "fifo", "../PR.md", "/etc/passwd"}) {
    auto got = Read(Job(), name);
    // The message is evaluated only when the check fails, which is when got holds a value to
    // print.
    EXPECT_FALSE(got) << name << " read: " << *got;
  }
}

TEST_F(NotesFolder, AReadStopsAtItsLimit) {
  tmp_.Write("job/.vorn/big.json", std::string(200 * 1024, 'x'));
  // The limit is 71681 bytes of a 204800-byte file, not a multiple of 1024, so the cut must be
  // exact to the byte.
  EXPECT_EQ(Read(Job(), "big.json", 70 * 1024 + 1).value(), std::string(70 * 1024 + 1, 'x'));
  EXPECT_EQ(Read(Job(), "big.json").value().size(), 200u * 1024);
  // A limit of zero is a successful empty read, not an error.
  EXPECT_EQ(Read(Job(), "big.json", 0).value(), "");
}

TEST_F(NotesFolder, AWriteReplacesALinkWithoutTouchingWhatItPointsTo) {
  fs::create_directories(Notes());
  // The link sits where the note belongs, so a write that followed it would overwrite the secret.
  fs::create_symlink(owner_, Notes() / "COMPACTED.md");
  ASSERT_TRUE(Write(Job(), "COMPACTED.md", "summary\n", 0600, 0755));
  EXPECT_EQ(Owner(), "the owner's secret\n");
  EXPECT_FALSE(fs::is_symlink(Notes() / "COMPACTED.md"));
  EXPECT_EQ(testutil::ReadFile(Notes() / "COMPACTED.md"), "summary\n");
  EXPECT_EQ(fs::status(Notes() / "COMPACTED.md").permissions(), fs::perms(0600));

  // keep_mode keeps a regular file's mode; no temporary file is left over.
  fs::permissions(Notes() / "COMPACTED.md", fs::perms(0640));
  // The 0600 passed here must give way to the 0640 the file already has.
  ASSERT_TRUE(Write(Job(), "COMPACTED.md", "again\n", 0600, 0755, /*keep_mode=*/true));
  EXPECT_EQ(fs::status(Notes() / "COMPACTED.md").permissions(), fs::perms(0640));
  ASSERT_TRUE(Write(Job(), "checkpoints.json", "[]", 0600, 0755));
  EXPECT_EQ(base::SortedNames(Notes()), (std::vector<std::string>{"COMPACTED.md", "checkpoints.json"}));

  fs::create_symlink(owner_, Notes() / "PR.md");
  // The link itself has to go while its target stays.
  ASSERT_TRUE(Remove(Job(), "PR.md"));
  ASSERT_TRUE(Remove(Job(), "PR.md"));  // missing is fine
  EXPECT_EQ(Owner(), "the owner's secret\n");
}

TEST_F(NotesFolder, ANotesFolderThatIsALinkIsRefused) {
  fs::create_directory_symlink(tmp_.path() / "owner", Notes());
  // The link's target really holds a file named "secret", so a call that followed the link would
  // find it, and Remove would delete it.
  for (auto err : {Read(Job(), "secret").error(), Make(Job(), 0755).error(),
                   Write(Job(), "secret", "summary", 0600, 0755).error(), Remove(Job(), "secret").error()}) {
    EXPECT_TRUE(base::Is(err, ErrNotAFolder())) << err.Message();
  }
  EXPECT_EQ(Owner(), "the owner's secret\n");
  EXPECT_FALSE(Read("", "PR.md"));  // never the runner's own working folder
}

TEST_F(NotesFolder, RemoveAllEntersNoLink) {
  tmp_.Write("job/.vorn/attachments/archive_1/a/b.txt", "b");
  // The link lies inside the tree to be removed, so a removal that descended through it would
  // delete the secret.
  fs::create_directory_symlink(tmp_.path() / "owner", Notes() / "attachments/archive_1/a/owner");
  auto notes = Open(Job());
  ASSERT_TRUE(notes);
  ASSERT_TRUE(notes->RemoveAll("attachments/archive_1"));
  // Only the named folder goes; its parent stays.
  EXPECT_TRUE(fs::exists(Notes() / "attachments"));
  EXPECT_FALSE(fs::exists(Notes() / "attachments/archive_1"));
  EXPECT_EQ(Owner(), "the owner's secret\n");
}

}  // namespace
}  // namespace vorn::notesfolder
