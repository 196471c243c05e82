/*
 * Tests the path of a picture from reply text to event: finding references, locating files,
 * reading and shrinking them, detecting content types, and the Shower that joins these steps. Real
 * files and links in temporary folders stand in for a worktree and a home, and noise pictures made
 * on the spot give PNGs of a predictable bulk. The Shower tests collect its images and log lines
 * in one list, calling Settle before they read it.
 */
#include "internal/runner/replyimages/replyimages.h"

#include <stb_image.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/runner/replyimages/shower.h"
#include "internal/testutil/testutil.h"

namespace vorn::replyimages {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A PNG of w x h: random opaque colours above row `opaque_rows`, fully
// transparent (and black) below it. Noise keeps it from compressing.
std::string NoisePNG(int w, int h, int opaque_rows) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4, 0);
  // The fixed seed gives the same picture on each run.
  std::mt19937 rng(7);
  for (int y = 0; y < opaque_rows; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      uint32_t r = rng();
      p[0] = r & 0xff, p[1] = (r >> 8) & 0xff, p[2] = (r >> 16) & 0xff, p[3] = 255;
    }
  }
  std::string out;
  stbi_write_png_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append(static_cast<char*>(d), n); },
                         &out, w, h, 4, px.data(), w * 4);
  return out;
}

TEST(References, MarkdownPicturesThenBacktickedNamesEachOnce) {
  std::string text =
      "Here ![ Chart ](out/chart.png \"title\") and ![](<shot.jpg>) and ![web](https://x.com/a.png)\n"
      "also `docs/Diagram.PNG`, `out/chart.png` again, `data:image/png;base64,xx.png`, `no space.png`, "
      "![again](shot.jpg) ![inline](data:image/png;base64,AAAA)";
  // The first caption is trimmed, and a backticked name uses its last path element as caption. The
  // web and data: pictures, the name with a space and the repeated paths are dropped.
  EXPECT_THAT(References(text), ElementsAre(Reference{"Chart", "out/chart.png"}, Reference{"", "shot.jpg"},
                                            Reference{"Diagram.PNG", "docs/Diagram.PNG"}));
  EXPECT_TRUE(IsRemote("http://a/b.png"));
  EXPECT_TRUE(IsRemote("data:image/png;base64,AA"));
  EXPECT_FALSE(IsRemote("./data:x.png"));
}

TEST(Locate, OnlyTheWorktreeHomeAndTemporaryFoldersAfterLinksAreResolved) {
  testutil::TempDir wt, home;
  wt.Write("out/a.png", "x");
  home.Write("Desktop/shot.png", "x");
  fs::create_symlink("/etc/passwd", wt.path() / "leak.png");
  fs::create_symlink(home.path() / "Desktop/shot.png", wt.path() / "via-link.png");
  Places places{wt.str(), home.str(), {}};
  // The temporary folder may itself sit behind a link, so the expected paths are built from the
  // resolved folders.
  std::string real_wt = fs::canonical(wt.path()).string();
  std::string real_home = fs::canonical(home.path()).string();
  struct Case {
    std::string path, want_file, want_error;
  } cases[] = {
      {"out/a.png", real_wt + "/out/a.png", ""},
      {"./out/../out/a.png", real_wt + "/out/a.png", ""},
      {"~/Desktop/shot.png", real_home + "/Desktop/shot.png", ""},
      {wt.str() + "/via-link.png", real_home + "/Desktop/shot.png", ""},
      {"missing.png", "", "file not found"},
      {"/etc/passwd", "", std::string(kOutside)},
      {"leak.png", "", std::string(kOutside)},
  };
  for (const Case& c : cases) {
    auto got = Locate(places, c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_file) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.path;
    }
  }
  // Without a known home a "~/" path cannot be expanded, and it is reported as missing rather than
  // as outside.
  EXPECT_EQ(Locate({wt.str(), "", {}}, "~/Desktop/shot.png").error().Message(), "file not found");
  EXPECT_TRUE(Within(wt.str(), real_wt));
  // A sibling folder shares the worktree's name as a text prefix, which a plain prefix comparison
  // would accept.
  EXPECT_FALSE(Within(wt.str(), real_wt + "-sibling/a.png"));
  EXPECT_FALSE(Within("", real_wt));

  testutil::ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
  EXPECT_THAT(MachinePlaces("/w").extra, ElementsAre("/var/tmp/x", "/tmp"));
  // An empty TMPDIR counts as unset, so /tmp appears twice.
  testutil::ScopedEnv no_tmpdir("TMPDIR", "");
  EXPECT_THAT(MachinePlaces("/w").extra, ElementsAre("/tmp", "/tmp"));
}

TEST(Read, SmallPicturesGoUnchangedAndOtherFilesSayWhy) {
  testutil::TempDir dir;
  std::string png = NoisePNG(40, 30, 30);
  fs::path small = dir.Write("small.png", png);
  auto got = Read(small, "cap", "small.png");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->media_type, "image/png");
  EXPECT_EQ(got->data, base::Base64Encode(png));
  EXPECT_EQ(got->path, "small.png");
  EXPECT_EQ(got->caption, "cap");
  EXPECT_EQ(got->size, 0);

  // The header is enough to be detected as WebP, and the 400 KiB of filler puts the file over the
  // sending limit. Read therefore tries to shrink it and fails at decoding. The explicit length
  // keeps the zero bytes in the string.
  std::string big_webp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + std::string(400 * 1024, '\x01');
  fs::path sparse = dir.path() / "huge.png";
  // Extending an empty file reaches one byte over the limit without writing 20 MB.
  ASSERT_EQ(truncate(dir.Write("huge.png", "").c_str(), kMaxFileBytes + 1), 0);
  struct Case {
    fs::path file;
    std::string want;
  } cases[] = {
      {dir.Write("notes.png", "just text\n"), "not a PNG, JPEG, GIF or WebP picture (text/plain; charset=utf-8)"},
      {dir.path(), "not a file"},
      {dir.path() / "gone.png", "file not found"},
      {sparse, "larger than 20 MB"},
      {dir.Write("big.webp", big_webp), "too large to show and could not be shrunk (save it as PNG or JPEG)"},
  };
  for (const Case& c : cases) {
    auto r = Read(c.file, "", "x");
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().Message(), c.want) << c.file;
  }
}

TEST(Read, BigPNGBecomesASmallJPEGOnWhite) {
  testutil::TempDir dir;
  // The sides have a ratio of 1.6, and the first try is 1600 x 1000. Rows from 625 down are
  // transparent black, which would turn black if alpha were just dropped.
  std::string png = NoisePNG(2000, 1250, 625);
  ASSERT_GT(png.size(), 4u * 1024 * 1024);
  auto got = Read(dir.Write("photo.png", png), "", "photo.png");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->media_type, "image/jpeg");
  std::string jpeg = *base::Base64Decode(got->data);
  EXPECT_LE(jpeg.size(), kMaxSentBytes);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()), static_cast<int>(jpeg.size()),
                                            &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_LE(std::max(w, h), kFirstLongestSide);
  // Each try rounds both sides to whole pixels, so the ratio may drift a little.
  EXPECT_NEAR(static_cast<double>(w) / h, 1.6, 0.02);
  // The transparent lower half is white, not black.
  for (int x : {0, w / 2, w - 1}) {
    const unsigned char* p = px + (static_cast<size_t>(h - 2) * w + x) * 3;
    EXPECT_GT(p[0], 240);
    EXPECT_GT(p[1], 240);
    EXPECT_GT(p[2], 240);
  }
  stbi_image_free(px);
}

TEST(Shrink, SizesAndTheSmallestTry) {
  EXPECT_EQ(FitWithin({1600, 900}, 1600), (Size{1600, 900}));
  EXPECT_EQ(FitWithin({3200, 1801}, 1600), (Size{1600, 901}));  // 900.5 rounds away from zero
  EXPECT_EQ(FitWithin({1000, 4000}, 1600), (Size{400, 1600}));
  EXPECT_EQ(NextSize({1000, 500}, 400, 100), (Size{450, 225}));
  // Noise at 300 x 300 encodes to far more than 200 bytes, so the next size falls under the
  // smallest side and the loop gives up.
  auto tiny = Shrink(NoisePNG(300, 300, 300), 200);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message(), "too large to show even when shrunk");
}

// Samples with zero bytes need an explicit length, since a plain literal would end at the first
// zero. Empty content counts as text.
TEST(DetectContentType, WhatTheSniffingRulesSay) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nxx", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"BM....", "image/bmp"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"hello", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.bytes), c.want) << c.bytes;
}

class ShowerTest : public ::testing::Test {
 protected:
  Shower::Hooks Hooks() {
    // Images and log lines go into one list, so their order relative to each other can be checked.
    // The places hold just the worktree, with no home or temporary folders.
    return {[this](const protocol::ImagePayload& p) { Add("image " + p.path); },
            [this](const std::string& t) { Add("log " + t); },
            [](const std::string& wt) { return Places{wt, "", {}}; }};
  }
  void Add(std::string s) {
    // The lock lets the hooks be called from another thread than the test's.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  testutil::TempDir wt_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ShowerTest, EachPictureOnceInReplyOrder) {
  wt_.Write("a.png", NoisePNG(8, 8, 8));
  wt_.Write("b.png", NoisePNG(8, 8, 8));
  Shower shower(wt_.str(), Hooks());
  // Both spellings lead to the same file, which is shown once under the first; the later Show does
  // not repeat it either.
  shower.Show("![a](a.png) and `./a.png`");
  shower.Show("again ![a](a.png), then `b.png` and `/etc/passwd.png`");
  shower.Show("nothing here");
  shower.Settle();
  EXPECT_THAT(Seen(), ElementsAre("image a.png", "image b.png", "log could not show the picture /etc/passwd.png: file not found"));

  // The link lies in the worktree but its target does not, so the log gives the place as the
  // reason.
  fs::create_symlink("/etc/hostname", wt_.path() / "host.png");
  shower.Show("`host.png`");
  shower.Settle();
  EXPECT_EQ(Seen().back(), "log could not show the picture host.png: " + std::string(kOutside));
}

TEST_F(ShowerTest, NoWorktreeShowsNothing) {
  {
    // The inner block destroys the Shower before the list is read. An empty worktree yields
    // neither an image nor a log line.
    Shower shower("", Hooks());
    shower.Show("![a](/etc/passwd)");
    shower.Settle();
  }
  EXPECT_THAT(Seen(), IsEmpty());
}

}  // namespace
}  // namespace vorn::replyimages
