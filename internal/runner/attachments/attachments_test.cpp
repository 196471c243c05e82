/*
 * Checks attachments on real temporary worktrees: which files appear, under which names and modes,
 * and what is left after a failure. ZIPs are built in memory by Zip, and the Archives fixture
 * serves them through a fake download function that records its calls. The failure cases look at
 * the disk as well as at the error, because leaving nothing behind is part of what is promised.
 */
#include "internal/runner/attachments/attachments.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"

namespace vorn::attachments {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A ZIP made in memory with libarchive's writer.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
  // Entry names go in exactly as given, without cleaning, so a test can also build an archive with
  // a name such as "../escape.txt".
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  // A last block of one byte turns off padding, so out ends where the ZIP ends.
  archive_write_set_bytes_in_last_block(w, 1);
  archive_write_open(
      w, &out, nullptr,
      [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
        // libarchive may call this several times with pieces of the output; returning n reports
        // the whole piece as taken.
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(w, e);
    archive_write_data(w, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so out is a complete archive only after this call.
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

// Keeps the permission bits and drops the file type, so results compare directly with values such
// as 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A missing folder gives an empty list, so callers can check that nothing was left without knowing
// whether the folder was ever made. The order of the entries is unspecified.
std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(Images, SavedPrivatelyUnderFreshNamesUntilOneFails) {
  testutil::TempDir wt;
  Attached none = Attach(wt.str(), {});
  EXPECT_THAT(none.paths, IsEmpty());
  EXPECT_EQ(none.error, "");
  EXPECT_FALSE(fs::exists(wt.path() / ".vorn")) << "no pictures, no folder";

  const std::string png = "\x89PNG\r\n\x1a\nrest";
  // The second picture has an unsupported type. The first is kept and the third, though its type
  // is supported, is never tried, which leaves one path and one error.
  Attached got = Attach(wt.str(), {{"image/png", base::Base64Encode(png)},
                                   {"image/bmp", base::Base64Encode("BM")},
                                   {"image/jpeg", base::Base64Encode("jpeg")}});
  ASSERT_EQ(got.paths.size(), 1u);
  EXPECT_EQ(got.error, "could not save the images for the agent: \"image/bmp\" is not a supported image type");
  fs::path saved = got.paths[0];
  EXPECT_EQ(saved.parent_path(), wt.path() / ".vorn" / "attachments");
  EXPECT_TRUE(RE2::FullMatch(saved.filename().string(), R"(image_[a-z2-7]{16}\.png)")) << saved;
  EXPECT_EQ(testutil::ReadFile(saved), png);
  EXPECT_EQ(ModeOf(saved), 0600u);
  EXPECT_EQ(ModeOf(saved.parent_path()), 0700u);
  EXPECT_EQ(Entries(saved.parent_path()).size(), 1u) << "pictures after a failure are not written";

  // The extension is not simply the end of the media type: image/jpeg gives .jpg. The second
  // picture has a supported type, so its failure comes from the base64 text.
  SavedImages jpeg = SaveImages(wt.str(), {{"image/jpeg", base::Base64Encode("j")}, {"image/gif", "%%%"}});
  ASSERT_EQ(jpeg.paths.size(), 1u);
  EXPECT_EQ(fs::path(jpeg.paths[0]).extension(), ".jpg");
  ASSERT_FALSE(jpeg.status);
  EXPECT_THAT(jpeg.status.error().Message(), StartsWith("image is not valid base64: "));
}

TEST(Images, ANotesFolderLinkedElsewhereIsNotWrittenThrough) {
  testutil::TempDir wt, elsewhere;
  // The notes folder is a link to a directory outside the worktree. Making "attachments" through
  // it would already write there, so the target has to stay completely empty, without even a new
  // folder.
  fs::create_directory_symlink(elsewhere.path(), wt.path() / ".vorn");
  Attached got = Attach(wt.str(), {{"image/png", base::Base64Encode("p")}});
  EXPECT_THAT(got.paths, IsEmpty());
  EXPECT_THAT(got.error, StartsWith(std::string(kImagesFailed)));
  EXPECT_THAT(Entries(elsewhere.path()), IsEmpty());
}

const std::string kArc1 = "arc_abcdefghijklmnop";
const std::string kArc2 = "arc_bbbbbbbbbbbbbbbb";

// Maps archive ids to the ZIP bytes the fake download returns; an id that is not in the map plays
// an archive the relay no longer has.
class Archives : public ::testing::Test {
 protected:
  DownloadFunc Download() {
    // The function captures the fixture, so it can be used only while the test runs. Each call is
    // recorded before the lookup, failed ones included.
    return [this](const base::Context&, const std::string& job, const std::string& id) -> base::Result<std::string> {
      downloads_.push_back(job + "/" + id);
      auto it = zips_.find(id);
      if (it == zips_.end()) return base::Failf("archive {} is gone", id);
      return it->second;
    };
  }
  fs::path AttachmentsDir() const { return wt_.path() / ".vorn" / "attachments"; }

  testutil::TempDir wt_;
  std::map<std::string, std::string> zips_;
  std::vector<std::string> downloads_;
};

TEST_F(Archives, OneDownloadPerArchiveAndEveryLinkReplaced) {
  zips_[kArc1] = Zip({{"docs/readme.md", "hello"}, {"a.txt", "a"}});
  zips_[kArc2] = Zip({{"b.txt", "b"}});
  // Three links to two archives. The first label holds an escaped bracket, which must neither end
  // the label early nor lose its backslash in the result.
  std::string prompt = "see [plan \\] v1](vorn-archive:" + kArc1 + ") and [again](vorn-archive:" + kArc1 +
                       ") and [other](vorn-archive:" + kArc2 + ")";
  auto got = PrepareArchives(base::Background(), Download(), "job_1", wt_.str(), prompt);
  ASSERT_TRUE(got) << got.error().Message();
  // Two downloads for three links, in the order in which the archives first appear.
  EXPECT_THAT(downloads_, ElementsAre("job_1/" + kArc1, "job_1/" + kArc2));
  std::vector<fs::path> folders = Entries(AttachmentsDir());
  ASSERT_EQ(folders.size(), 2u);
  // Directory order is not fixed, so the folder of the first archive is recognised by a file only
  // that archive has.
  fs::path first = fs::exists(folders[0] / "a.txt") ? folders[0] : folders[1];
  EXPECT_TRUE(RE2::FullMatch(first.filename().string(), R"(archive_[a-z2-7]{16})"));
  EXPECT_EQ(testutil::ReadFile(first / "docs" / "readme.md"), "hello");
  EXPECT_EQ(ModeOf(first), 0700u);
  // The count is 2 because only files are counted; the docs folder made for readme.md adds
  // nothing.
  std::string note = "extracted to \"" + first.string() +
                     "\" (2 files). Read the original files in that directory as needed; the archive's folder "
                     "structure is preserved.";
  EXPECT_THAT(*got, StartsWith("see plan \\] v1: " + note + " and again: " + note + " and other: extracted to "));
  EXPECT_THAT(*got, Not(HasSubstr("vorn-archive:")));
}

TEST_F(Archives, FailuresEndTheStepAndLeaveNoHalfWrittenFolder) {
  std::string link = "[x](vorn-archive:" + kArc1 + ")";
  auto no_func = PrepareArchives(base::Background(), nullptr, "job_1", wt_.str(), link);
  ASSERT_FALSE(no_func);
  EXPECT_EQ(no_func.error().Message(), kNoDownloads);

  auto gone = PrepareArchives(base::Background(), Download(), "job_1", wt_.str(), link);
  ASSERT_FALSE(gone);
  // A download error is passed on as it is, whereas an unpacking error below gets a prefix.
  EXPECT_EQ(gone.error().Message(), "archive " + kArc1 + " is gone");

  // A good entry comes before the bad one, so the refusal must leave no trace of ok.txt either.
  // From inside the archive's folder the bad name leads to attachments/escape.txt, which the check
  // for an empty attachments folder would catch.
  zips_[kArc1] = Zip({{"ok.txt", "x"}, {"../escape.txt", "y"}});
  auto escape = PrepareArchives(base::Background(), Download(), "job_1", wt_.str(), link);
  ASSERT_FALSE(escape);
  EXPECT_THAT(escape.error().Message(), StartsWith("could not unpack ZIP attachment: "));
  EXPECT_THAT(Entries(AttachmentsDir()), IsEmpty());
  EXPECT_FALSE(fs::exists(wt_.path().parent_path() / "escape.txt"));

  zips_[kArc1] = Zip({{"ok.txt", "x"}});
  // Cancelled before the call. The fake download ignores the context, and SaveArchive hands it
  // only to the extraction, so that is where the work stops, after the folder was made.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = PrepareArchives(ctx, Download(), "job_1", wt_.str(), link);
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(Entries(AttachmentsDir()), IsEmpty()) << "an unpacking that stopped removes its folder";
}

TEST_F(Archives, PromptWithoutLinksIsUnchanged) {
  // An ordinary web link is not an archive reference, so the null download function is never
  // reached and no folder is made.
  auto got = PrepareArchives(base::Background(), nullptr, "job_1", wt_.str(), "[x](https://example.com)");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[x](https://example.com)");
  EXPECT_FALSE(fs::exists(wt_.path() / ".vorn"));
}

}  // namespace
}  // namespace vorn::attachments
