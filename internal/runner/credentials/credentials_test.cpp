#include "internal/runner/credentials/credentials.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::credentials {
namespace {

using testutil::TempDir;

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(CredentialsTest, SaveWritesIndentedKeysInOrderWithOneNewlinePrivately) {
  TempDir dir;
  const auto path = dir.path() / "home" / "nested" / "credentials.json";
  Credentials creds{.server_url = "https://console.example",
                    .relay_url = "wss://relay.example",
                    .runner_credential = "cred<&>",
                    .session_token = "",
                    .runner_id = "run_1",
                    .runner_name = "Mac"};
  ASSERT_TRUE(Save(path.string(), creds));

  EXPECT_EQ(testutil::ReadFile(path),
            "{\n"
            "  \"server_url\": \"https://console.example\",\n"
            "  \"relay_url\": \"wss://relay.example\",\n"
            "  \"runner_credential\": \"cred\\u003c\\u0026\\u003e\",\n"
            "  \"runner_id\": \"run_1\",\n"
            "  \"runner_name\": \"Mac\"\n"
            "}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);

  auto back = Load(path.string());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, creds);
}

TEST(CredentialsTest, SaveRewritesInPlaceDroppingTheSessionTokenAfterExchange) {
  TempDir dir;
  const auto path = dir.path() / "credentials.json";
  Credentials creds{.session_token = "sess", .runner_id = "run_1"};
  ASSERT_TRUE(Save(path.string(), creds));
  ASSERT_NE(testutil::ReadFile(path).find("session_token"), std::string::npos);

  Credentials upgraded = creds.WithRunnerCredential("cred");
  EXPECT_EQ(creds.session_token, "sess");  // the original is untouched
  ASSERT_TRUE(Save(path.string(), upgraded));
  const std::string text = testutil::ReadFile(path);
  EXPECT_EQ(text.find("session_token"), std::string::npos) << text;
  EXPECT_NE(text.find("\"runner_credential\": \"cred\""), std::string::npos) << text;
}

TEST(CredentialsTest, LoadDecidesWhetherTheMachineIsLoggedIn) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool logged_in;
    bool needs_exchange;
  };
  const Case cases[] = {
      {"missing file", nullptr, false, false},
      {"runner id only", R"({"runner_id":"run_1"})", false, false},
      {"secret without runner id", R"({"runner_credential":"c"})", false, false},
      {"session token", R"({"runner_id":"run_1","session_token":"s"})", true, true},
      {"credential and token", R"({"runner_id":"run_1","session_token":"s","runner_credential":"c"})", true,
       false},
      {"unknown keys ignored", R"({"runner_id":"run_1","runner_credential":"c","extra":[1]})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "credentials.json";
    if (c.content) dir.Write("credentials.json", c.content);
    auto got = Load(path.string());
    if (!c.logged_in) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNotLoggedIn()));
      EXPECT_EQ(got.error().Message(), "not logged in: run `vorn login` first");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->NeedsExchange(), c.needs_exchange);
  }
}

TEST(CredentialsTest, LoadKeepsTheWordingOfJsonFailures) {
  TempDir dir;
  dir.Write("credentials.json", "{not json");
  auto got = Load((dir.path() / "credentials.json").string());
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrNotLoggedIn()));
  EXPECT_NE(got.error().Message().find("json"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace vorn::credentials
