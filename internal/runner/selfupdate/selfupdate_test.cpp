/*
 * Runs checksum parsing, the address rule and the download-and-replace path against an HTTP server
 * the test hosts itself. The fixture's handler reads its strings at each request, so a test
 * changes the served build, checksum or redirect target by assigning to them before it calls
 * Latest or Check. The outcome is then judged by the returned value or the exact error text, by
 * the executable's bytes on disk and, in the install test, by the request targets the server
 * recorded.
 */
#include "internal/runner/selfupdate/selfupdate.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/testutil/testutil.h"

namespace vorn::selfupdate {
namespace {

// Both texts are 19 bytes long, so only their content tells an old executable from a replaced one.
const std::string kOld = "#!/bin/sh\necho old\n";
const std::string kNew = "#!/bin/sh\necho new\n";
// sha256 of kNew, as the console would publish it.
std::string SumOf(const std::string& text, testutil::TempDir& tmp) {
  // FileChecksum works on files, so the text goes to disk first. The file sits beside bin, not in
  // it, and so stays out of what BinFiles lists.
  auto sum = FileChecksum(tmp.Write("sum-input", text));
  EXPECT_TRUE(sum.has_value());
  return sum ? *sum : "";
}

TEST(ParseChecksum, TakesTheFirstWordAsSHA256) {
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    std::string want;
  };
  // want holds the digest or the error message, so one comparison covers both outcomes. The
  // 40-character word is refused for its length, while the last case has the full 64 characters
  // and fails on its final 'g'.
  const Case cases[] = {
      {digest + "  vorn-darwin-amd64\n", digest},
      {std::string(64, 'A') + "\n", digest},
      {"\n " + digest + "\nsecond line", digest},
      {"", "empty checksum file"},
      {"  \n\t", "empty checksum file"},
      {std::string(40, 'b') + "  vorn", "checksum \"" + std::string(40, 'b') + "\" is not SHA-256"},
      {std::string(63, 'a') + "g", "checksum is not hex: encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const Case& c : cases) {
    auto got = ParseChecksum(c.text);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.text;
  }
}

TEST(SecureURL, HttpsOrLoopbackHttp) {
  EXPECT_TRUE(SecureURL("https://console.example.com"));
  EXPECT_TRUE(SecureURL("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(SecureURL("http://localhost/x"));
  EXPECT_FALSE(SecureURL("http://console.example.com"));
  EXPECT_FALSE(SecureURL("ftp://127.0.0.1/x"));
  EXPECT_FALSE(SecureURL("console.example.com"));
}

// A console serving one build and its checksum, recording every request.
struct Console : ::testing::Test {
  // The handler captures this and looks the strings up when a request arrives, not when the server
  // is built; that is why the constructor body may fill them afterwards.
  Console()
      : server([this](const testpeer::HttpRequest& r) -> testpeer::HttpReply {
          if (r.target == "/downloads/vorn-linux-amd64") return {.body = build};
          if (r.target == "/downloads/vorn-linux-amd64.sha256") return {.body = checksum};
          if (r.target == "/moved/downloads/vorn-linux-amd64.sha256") {
            return {.status = 302, .headers = {{"Location", location}}};
          }
          return {.status = 404};
        }) {
    exe = tmp.Write("bin/vorn", kOld);
    ::chmod(exe.c_str(), 0755);
    build = kNew;
    // The layout is the digest, two spaces and the file name, so the first 64 characters are the
    // digest; later tests cut it out with substr.
    checksum = SumOf(kNew, tmp) + "  vorn-linux-amd64\n";
  }
  // The trailing slash is deliberate: the install test expects targets with a single slash before
  // "downloads", so the slash must not be doubled when the address is joined.
  Source Src() const { return {.ServerURL = server.URL() + "/", .Asset = "vorn-linux-amd64"}; }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.target);
    return out;
  }
  // Lists the executable's folder, where a temporary file left behind by an install would show up
  // next to "vorn".
  std::vector<std::string> BinFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "bin")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  testutil::TempDir tmp;
  std::string exe, build, checksum, location;
  // Declared after the strings its handler reads, so it is built after them and destroyed before
  // them. Moving it up would let a request reach strings that are already gone.
  testpeer::HttpStandin server;
  base::Context ctx = base::Background();
};

TEST_F(Console, InstallsAPublishedBuildThatDiffers) {
  auto r = Src().Check(ctx, exe);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->installed);
  // running is the checksum from before the replacement, even though exe holds the new build by
  // now.
  EXPECT_EQ(r->running, SumOf(kOld, tmp));
  EXPECT_EQ(testutil::ReadFile(exe), kNew);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(BinFiles(), std::vector<std::string>{"vorn"});

  // With the checksums equal, the second call asks for the checksum file only: three requests in
  // all, with the build fetched once.
  auto again = Src().Check(ctx, exe);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->installed);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"/downloads/vorn-linux-amd64.sha256", "/downloads/vorn-linux-amd64",
                                                 "/downloads/vorn-linux-amd64.sha256"}));
}

TEST_F(Console, AWrongChecksumLeavesTheExecutableAlone) {
  // The checksum was computed from kNew in the constructor, so changing the build here makes the
  // two disagree.
  build = kNew + "x";
  auto r = Src().Check(ctx, exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "downloaded build does not match its checksum (got " +
                                     SumOf(build, tmp).substr(0, 12) + ", want " + checksum.substr(0, 12) + ")");
  EXPECT_EQ(testutil::ReadFile(exe), kOld);
  EXPECT_EQ(BinFiles(), std::vector<std::string>{"vorn"});
}

TEST_F(Console, AChecksumFileOverItsLimitIsCutThereAndReadFromItsFirstWord) {
  const std::string sum = SumOf(kNew, tmp);
  struct Case {
    std::string name;
    std::string file;
    std::string want;  // the checksum, or the error
  };
  // The first file is longer than the limit but has its digest at the front. In the second, 4090
  // newlines leave room for 6 digits within the 4096 bytes read, and that 6-character word is
  // refused for its length.
  const Case cases[] = {
      {"the sum, then a long tail", sum + "  vorn-linux-amd64\n" + std::string(3 * kChecksumLimit, '#'), sum},
      {"the sum starting 6 bytes before the cut", std::string(kChecksumLimit - 6, '\n') + sum,
       fmt::format("checksum \"{}\" is not SHA-256", sum.substr(0, 6))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checksum = c.file;
    auto got = Src().Latest(ctx);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST_F(Console, ABuildOverItsLimitIsCutAndFailsItsChecksum) {
  build = kNew + "-and-more";
  checksum = SumOf(build, tmp);
  Source src = Src();
  // The server sends 28 bytes and 19 are read. Those 19 are exactly kNew, which is why the error
  // reports kNew's checksum as the one it got.
  src.BuildLimit = kNew.size();
  auto r = src.Check(ctx, exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "downloaded build does not match its checksum (got " + SumOf(kNew, tmp).substr(0, 12) +
                                     ", want " + checksum.substr(0, 12) + ")");
  EXPECT_EQ(testutil::ReadFile(exe), kOld);
}

TEST_F(Console, RefusesInsecureAddressesAndRedirects) {
  // The .invalid domain is reserved and does not resolve, so a connection attempt would give a
  // different message from the refusal expected here.
  Source plain{.ServerURL = "http://console.vorn.invalid", .Asset = "vorn-linux-amd64"};
  auto refused = plain.Latest(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to download vorn from http://console.vorn.invalid/downloads/vorn-linux-amd64.sha256: the "
            "console address must use https");

  Source moved{.ServerURL = server.URL() + "/moved", .Asset = "vorn-linux-amd64"};
  // The first request to loopback is allowed; it is the redirect's target, plain http to another
  // host, that must be refused.
  location = "http://console.vorn.invalid/x.sha256";
  auto away = moved.Latest(ctx);
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().Message().find("vorn is downloaded over https only"), std::string::npos)
      << away.error().Message();
  // A redirect that stays on the loopback server is followed, which shows that redirects as such
  // are not refused.
  location = "/downloads/vorn-linux-amd64.sha256";
  auto same = moved.Latest(ctx);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(*same, checksum.substr(0, 64));

  Source missing{.ServerURL = server.URL(), .Asset = "vorn-other"};
  auto gone = missing.Latest(ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "GET " + server.URL() + "/downloads/vorn-other.sha256: HTTP 404");
  EXPECT_EQ(testutil::ReadFile(exe), kOld);
}

}  // namespace
}  // namespace vorn::selfupdate
