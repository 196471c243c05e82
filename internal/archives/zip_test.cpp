/*
 * Exercises the ZIP checks, the extraction and the folder handle that confines it, using archives
 * made in memory. ZipBuilder produces well-formed archives; Declare and Put then falsify single
 * header fields in the finished bytes, which libarchive's writer would not do itself. Most tests
 * pass the same bytes to Open and then to Extract, and Destination supplies a real folder whose
 * parent is inspected afterwards, so that a stray write beside the destination shows up too.
 * Archives have to be finished before they are altered, because the central directory exists only
 * after the writer is closed.
 */
#include "internal/archives/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::archives {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds ZIP archives in memory with libarchive's writer.
class ZipBuilder {
 public:
  // With deflate off the data is stored byte for byte, so a test can find its text in the archive
  // and can work out the archive's size from the size of the data.
  explicit ZipBuilder(bool deflate = true) : w_(archive_write_new()) {
    archive_write_set_format_zip(w_);
    archive_write_set_format_option(w_, "zip", "compression", deflate ? "deflate" : "store");
    // A last block of 1 byte stops libarchive from padding the output to a full block. Without it
    // the size would not be exact, which the 10 MiB test depends on.
    archive_write_set_bytes_in_last_block(w_, 1);
    // libarchive keeps the address of out_ for its callbacks, so a builder must stay where it was
    // made. The chained calls return references for this reason and never copy it.
    archive_write_open(w_, &out_, nullptr, &ZipBuilder::OnWrite, nullptr);
  }
  ~ZipBuilder() { archive_write_free(w_); }

  ZipBuilder& File(const std::string& name, const std::string& data) { return Add(name, AE_IFREG, data); }
  ZipBuilder& Dir(const std::string& name) { return Add(name, AE_IFDIR, ""); }
  ZipBuilder& Link(const std::string& name, const std::string& target) { return Add(name, AE_IFLNK, "", target); }

  std::string Finish() {
    // Closing writes the central directory and the end record, so out_ is a complete archive only
    // after this call, and no entry can be added later.
    archive_write_close(w_);
    return out_;
  }

 private:
  // Returning n reports the whole block as taken; a smaller number would make libarchive offer the
  // rest again.
  static la_ssize_t OnWrite(archive*, void* user, const void* data, size_t n) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  }
  ZipBuilder& Add(const std::string& name, mode_t type, const std::string& data, const std::string& link = "") {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    if (!link.empty()) archive_entry_set_symlink(e, link.c_str());
    // The size has to be known before the header is written, since libarchive accepts no more data
    // for the entry than its header announced.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and Add must return the
    // builder.
    EXPECT_EQ(archive_write_header(w_, e), ARCHIVE_OK) << archive_error_string(w_);
    if (!data.empty()) archive_write_data(w_, data.data(), data.size());
    archive_entry_free(e);
    return *this;
  }

  archive* w_;
  std::string out_;
};

// Reads four bytes, lowest first, by starting at the highest: 78 56 34 12 gives 0x12345678. The
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the result.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}
// Overwrites n bytes in place, lowest first, and never grows the string: the caller must make sure
// that at + n lies within it.
void Put(std::string& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites what the entry `name` declares in the central directory and its
// local header: its uncompressed size, and extra general-purpose flag bits.
void Declare(std::string& zip, const std::string& name, std::optional<uint32_t> size, uint16_t add_flags = 0) {
  size_t at = zip.find("PK\x01\x02");
  for (; at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    const size_t name_len = static_cast<unsigned char>(zip[at + 28]) | static_cast<unsigned char>(zip[at + 29]) << 8;
    // The stored name is compared whole, so a folder has to be given with its trailing slash.
    if (zip.substr(at + 46, name_len) != name) continue;
    // The directory entry holds the offset of the local header at 42; both copies of the flags are
    // changed so that they agree whichever one a reader consults.
    const size_t local = Le32(zip, at + 42);
    for (size_t hdr : {at + 8, local + 6}) {
      const uint16_t flags = static_cast<uint16_t>(static_cast<unsigned char>(zip[hdr]) |
                                                   static_cast<unsigned char>(zip[hdr + 1]) << 8);
      // The new bits are added to those already set, so a flag saying that sizes follow the data
      // survives; with add_flags 0 the field is written back unchanged.
      Put(zip, hdr, flags | add_flags, 2);
    }
    if (size) {
      Put(zip, at + 24, *size, 4);
      // A zero here can mean that the real size follows the data, so it is left as it is and only
      // the directory carries the false size.
      if (Le32(zip, local + 22) != 0) Put(zip, local + 22, *size, 4);
    }
    return;
  }
  // FAIL returns from this function only, which is why it returns void; the calling test goes on
  // with the archive unchanged.
  FAIL() << "no entry " << name;
}

std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no fixed order, while ElementsAre compares position by position.
  std::ranges::sort(out);
  return out;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // lstat reports on a link itself, so a link left in place of a file would not pass with its
  // target's mode.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A destination folder inside a parent that the test watches: nothing may
// appear in the parent besides the destination itself.
struct Destination {
  // The members are initialized in the order declared: path needs parent, and root needs path,
  // whose folder must exist before it is opened.
  testutil::TempDir parent;
  fs::path path = parent.path() / "archive_1";
  Root root = [&] {
    fs::create_directory(path);
    return Root::Open(path).value();
  }();
};

TEST(Zip, ExtractsFilesAndFoldersPrivately) {
  // There is no entry for "src", only a file below it, so the extraction has to create that folder
  // itself. Four entries, one of them a folder, give a count of 3 files.
  const std::string zip = ZipBuilder()
                              .Dir("docs/")
                              .File("docs/readme.md", "# Read me\n")
                              .File("src/main.go", std::string(100000, 'x'))
                              .File("notes.txt", "")
                              .Finish();
  auto checked = Open(zip);
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ(checked->files, 3);
  EXPECT_EQ(checked->entries[0].name, "docs");
  EXPECT_TRUE(checked->entries[0].folder);

  Destination dest;
  auto files = Extract(base::Background(), zip, &dest.root);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, 3);
  EXPECT_THAT(Tree(dest.path), ElementsAre("docs", "docs/readme.md", "notes.txt", "src", "src/main.go"));
  EXPECT_EQ(testutil::ReadFile(dest.path / "docs/readme.md"), "# Read me\n");
  EXPECT_EQ(testutil::ReadFile(dest.path / "src/main.go"), std::string(100000, 'x'));
  EXPECT_EQ(testutil::ReadFile(dest.path / "notes.txt"), "");
  EXPECT_EQ(ModeOf(dest.path / "notes.txt"), 0600u);
  // Only the owner's bits are compared here, so this line says nothing about the bits for group
  // and others.
  EXPECT_EQ(ModeOf(dest.path / "docs") & 0700, 0700u);

  auto counted = Extract(base::Background(), zip, nullptr);
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_EQ(*counted, 3);
}

TEST(Zip, RefusesBadArchivesBeforeWritingAnything) {
  auto one = [](const std::string& name) { return ZipBuilder().File(name, "x").Finish(); };
  auto many = [](int n) {
    // The names f0, f1 and so on are distinct, so the number of entries is the only rule such an
    // archive can break.
    ZipBuilder b;
    for (int i = 0; i < n; ++i) b.File("f" + std::to_string(i), "x");
    return b.Finish();
  };
  struct Case {
    std::string name;
    // A function rather than a string, so that each archive is built only when its case runs.
    std::function<std::string()> zip;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"parent step", [&] { return one("a/../b"); }, R"(ZIP contains an unsafe path: "a/../b")"},
      {"dot", [&] { return one("./a"); }, R"(ZIP contains an unsafe path: "./a")"},
      {"double slash", [&] { return one("a//b"); }, R"(ZIP contains an unsafe path: "a//b")"},
      {"absolute", [&] { return one("/etc/x"); }, R"(ZIP contains an unsafe path: "/etc/x")"},
      {"leading parent", [&] { return one("../x"); }, R"(ZIP contains an unsafe path: "../x")"},
      {"drive", [&] { return one("C:x"); }, R"(ZIP contains an unsafe path: "C:x")"},
      {"backslash", [&] { return one("a\\b"); }, R"(ZIP contains an unsafe path: "a\\b")"},
      {"tab", [&] { return one("a\tb"); }, R"(ZIP contains an unsafe path: "a\tb")"},
      {"C1 control", [&] { return one("a\xc2\x85"); }, R"(ZIP contains an unsafe path: "a\u0085")"},
      {"symbolic link", [] { return ZipBuilder().File("a", "x").Link("link", "/etc/passwd").Finish(); },
       R"(ZIP contains a link or special file: "link")"},
      {"case duplicates", [] { return ZipBuilder().File("README.md", "x").File("readme.md", "y").Finish(); },
       R"(ZIP contains duplicate paths: "readme.md")"},
      {"folder and file", [] { return ZipBuilder().Dir("a/").File("a", "y").Finish(); },
       R"(ZIP contains duplicate paths: "a")"},
      {"1,001 entries", [&] { return many(1001); }, "ZIP contains more than 1000 entries"},
      {"only folders", [] { return ZipBuilder().Dir("a/").Dir("a/b/").Finish(); }, "ZIP contains no files"},
      {"encrypted",
       [] {
         std::string zip = ZipBuilder().File("a", "x").Finish();
         // Bit 0 of the general-purpose flags marks an entry as encrypted; the data itself stays
         // plain.
         Declare(zip, "a", std::nullopt, 1);
         return zip;
       },
       "encrypted ZIP files are not supported"},
      {"declares over 50 MB",
       [] {
         std::string zip = ZipBuilder().File("a", "x").File("b", "y").Finish();
         // Each entry declares 31,457,280 bytes, below the limit of 52,428,800, but together they
         // declare 62,914,560. The case passes only if the sizes are added up.
         Declare(zip, "a", 30u << 20);
         Declare(zip, "b", 30u << 20);
         return zip;
       },
       "ZIP expands beyond 50 MB"},
      {"empty", [] { return std::string(); }, "ZIP files must be nonempty and at most 10 MB"},
      {"over 10 MB", [] { return std::string(kMaxZipBytes + 1, 'z'); }, "ZIP files must be nonempty and at most 10 MB"},
      {"not a ZIP", [] { return std::string("hello, world"); }, "could not open ZIP: "},
  };
  for (const auto& c : cases) {
    const std::string zip = c.zip();
    auto checked = Open(zip);
    ASSERT_FALSE(checked) << c.name;
    // A wanted text ending in ": " is only a prefix, as the reason after it comes from the parser;
    // the others must match exactly.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(checked.error().Message(), testing::StartsWith(c.want)) << c.name;
    } else {
      EXPECT_EQ(checked.error().Message(), c.want) << c.name;
    }
    Destination dest;
    auto files = Extract(base::Background(), zip, &dest.root);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().Message(), checked.error().Message());
    // The parent holds the empty destination and nothing else, which rules out writes both inside
    // it and beside it.
    EXPECT_THAT(Tree(dest.parent.path()), ElementsAre("archive_1")) << c.name;
  }
  // The other side of the bound: 1,000 entries pass where 1,001 were refused above.
  EXPECT_TRUE(Open(many(1000))) << "1,000 entries";
  // A folder and a file below it are different paths, unlike "a/" and "a", which become equal once
  // the trailing slash is dropped.
  EXPECT_TRUE(Open(ZipBuilder().Dir("docs/").File("docs/readme.md", "x").Finish()));
}

// Archives whose directory fields point past their own bytes, as a relay
// can send them: refused with an error, never read outside the bytes (the
// sanitizer builds catch a stray read) and never thrown out of Open.
TEST(Zip, DirectoryFieldsThatPointPastTheBytesAreRefused) {
  // A ZIP64 locator (20 bytes) pointing at `at64`, then an end record (22
  // bytes) that defers to it: 42 bytes in all.
  auto zip64 = [](uint64_t at64) {
    std::string b = std::string("PK\x06\x07") + std::string(16, '\0');
    Put(b, 8, at64, 8);
    std::string end = std::string("PK\x05\x06") + std::string(18, '\0');
    // 0xffff as the number of entries is the ZIP marker for a value kept in the ZIP64 record
    // instead.
    Put(end, 10, 0xffff, 2);
    return b + end;
  };
  // An end record alone that names `count` entries from `offset`.
  auto end_only = [](uint64_t count, uint64_t offset) {
    std::string end = std::string("PK\x05\x06") + std::string(18, '\0');
    Put(end, 10, count, 2);
    Put(end, 16, offset, 4);
    return end;
  };
  // One central directory entry whose name runs past the end.
  auto long_name = [&] {
    std::string entry = std::string("PK\x01\x02") + std::string(42, '\0');
    // The 46 fixed bytes are all there, but the name claims 500 more and only the 22 bytes of the
    // end record follow.
    Put(entry, 28, 500, 2);
    return entry + end_only(1, 0);
  };
  // A ZIP64 end record that starts inside the bytes but ends past them.
  auto short_zip64_record = [&] {
    // The signature and 9 zeros make 13 bytes, and the locator and end record bring the total to
    // 55. A ZIP64 end record takes 56, so the one at offset 0 has the right signature but runs one
    // byte past the end.
    std::string b = std::string("PK\x06\x06") + std::string(9, '\0') + zip64(0);
    return b;
  };
  struct Case {
    std::string name;
    std::string zip;
    std::string want;
  };
  // The offset ~0 is there because adding any length to it wraps round to a small number, which a
  // check on the sum would accept. 0xfffe is the largest count that does not defer to ZIP64; at 46
  // bytes or more an entry it would need about 3 MB, and the archive has 22 bytes.
  const std::vector<Case> cases = {
      {"42 bytes, locator far past the end", zip64(1000), "no ZIP64 end of central directory"},
      {"42 bytes, locator at the last byte", zip64(41), "no ZIP64 end of central directory"},
      {"42 bytes, locator at the top of the range", zip64(~uint64_t{0}), "no ZIP64 end of central directory"},
      {"42 bytes, locator at the start", zip64(0), "no ZIP64 end of central directory"},
      {"ZIP64 record cut short", short_zip64_record(), "no ZIP64 end of central directory"},
      {"end record deferring with no locator", end_only(0xffff, 0), "no ZIP64 locator"},
      {"directory past the end", end_only(1, 0xfffffff0), "truncated central directory"},
      {"more entries than bytes", end_only(0xfffe, 0), "truncated central directory"},
      {"name past the end", long_name(), "truncated central directory"},
  };
  for (const Case& c : cases) {
    auto checked = Open(c.zip);
    ASSERT_FALSE(checked) << c.name;
    // The reason in brackets is compared as well, so a case refused by a different check than the
    // intended one fails.
    EXPECT_EQ(checked.error().Message(), "could not open ZIP: zip: not a valid zip file (" + c.want + ")") << c.name;
  }
}

TEST(Zip, TenMegabytesExactlyPassTheSizeCheck) {
  const std::string name = "big.bin";
  // The size of an archive with one stored byte, less that byte, is what the headers cost. The
  // name must be the same in both archives, because its length is part of that cost.
  const size_t overhead = ZipBuilder(false).File(name, "x").Finish().size() - 1;
  const std::string zip = ZipBuilder(false).File(name, std::string(kMaxZipBytes - overhead, 'b')).Finish();
  ASSERT_EQ(zip.size(), kMaxZipBytes);
  EXPECT_TRUE(Open(zip));
}

TEST(Zip, AnArchiveThatInflatesPastItsDeclarationStopsAtTheLimit) {
  std::string zip = ZipBuilder().File("bomb.bin", std::string(60u << 20, '\0')).Finish();
  // Sixty MiB of zeros deflate to under 1 MiB, so the limit on the archive's own size cannot be
  // what stops this one.
  ASSERT_LT(zip.size(), 1u << 20);
  Declare(zip, "bomb.bin", 1024);
  // Open sees only the declared 1,024 bytes and accepts them; the limit has to be enforced again
  // while the content is being written.
  ASSERT_TRUE(Open(zip));
  Destination dest;
  auto files = Extract(base::Background(), zip, &dest.root);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "ZIP expands beyond 50 MB");
  // The bound allows one byte beyond the limit, 52,428,801 in all. The cut-off file stays behind,
  // as the tree below shows, and removing it is left to the caller.
  EXPECT_LE(fs::file_size(dest.path / "bomb.bin"), static_cast<uintmax_t>(kMaxExpandedBytes + 1));
  EXPECT_THAT(Tree(dest.parent.path()), ElementsAre("archive_1", "archive_1/bomb.bin"));
}

TEST(Zip, NeverWritesThroughWhatIsAlreadyThere) {
  const std::string zip = ZipBuilder().File("docs/readme.md", "new").File("notes.txt", "new").Finish();

  Destination existing;
  const fs::path kept = existing.path / "notes.txt";
  ASSERT_TRUE(fs::create_directory(existing.path / "docs"));
  {
    // The temporary stream is closed at the end of the statement, so "old" is on disk before the
    // extraction starts.
    std::ofstream(kept) << "old";
  }
  auto overwritten = Extract(base::Background(), zip, &existing.root);
  ASSERT_FALSE(overwritten);
  EXPECT_EQ(testutil::ReadFile(kept), "old");

  // A link planted in the destination does not lead the extraction outside.
  Destination planted;
  testutil::TempDir outside;
  // If the link were followed, docs/readme.md would land in the outside folder, which therefore
  // has to be still empty at the end.
  fs::create_directory_symlink(outside.path(), planted.path / "docs");
  auto followed = Extract(base::Background(), zip, &planted.root);
  ASSERT_FALSE(followed);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(Zip, ADamagedEntryOrAnEndedContextStopsTheExtraction) {
  // Stored, not deflated, so that "hello" can be found in the bytes; changing one letter leaves
  // every length right and only the checksum wrong.
  std::string zip = ZipBuilder(false).File("a.txt", "hello stored data").Finish();
  zip[zip.find("hello")] = 'j';  // the CRC-32 no longer matches
  Destination dest;
  auto damaged = Extract(base::Background(), zip, &dest.root);
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().Message(), HasSubstr(R"(could not extract ZIP entry "a.txt": )"));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call and with a sound archive, so the context alone can be the reason for
  // the failure, and nothing may have been written yet.
  cancel();
  Destination untouched;
  auto ended = Extract(ctx, ZipBuilder().File("a.txt", "x").Finish(), &untouched.root);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled()));
  EXPECT_TRUE(fs::is_empty(untouched.path));
}

TEST(Root, RefusesPathsThatLeaveTheFolder) {
  testutil::TempDir outside;
  Destination dest;
  fs::create_symlink(outside.path(), dest.path / "away");
  // Besides the paths that are malformed or climb out, "away/x" passes through a link and "away"
  // is the link itself. Each is tried for making folders, creating a file and opening, since every
  // one of these could leave the folder.
  for (const std::string rel : {"", "..", "../x", "a/../../x", "/etc/x", "a//b", "./a", "away/x", "away"}) {
    EXPECT_FALSE(dest.root.MkdirAll(rel, 0700)) << rel;
    EXPECT_FALSE(dest.root.CreateExclusive(rel, 0600)) << rel;
    EXPECT_FALSE(dest.root.OpenDir(rel)) << rel;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A name that merely begins with a dot, such as ".vorn", is allowed; only the steps "." and ".."
  // are refused.
  ASSERT_TRUE(dest.root.MkdirAll(".vorn/attachments/archive_2", 0700));
  auto sub = dest.root.OpenDir(".vorn/attachments/archive_2");
  ASSERT_TRUE(sub) << sub.error().Message();
  // The path is now relative to the subfolder, so the file ends up three levels below the
  // destination.
  auto file = sub->CreateExclusive("a.txt", 0600);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("inside"));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(testutil::ReadFile(dest.path / ".vorn/attachments/archive_2/a.txt"), "inside");
}

}  // namespace
}  // namespace vorn::archives
