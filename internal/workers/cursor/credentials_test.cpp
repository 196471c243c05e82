#include "internal/workers/cursor/credentials.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/failure.h"

namespace vorn::cursor {
namespace {

// A token with the given payload JSON (header and signature are dummies).
std::string Token(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base::Base64Encode(payload, base::kRawURLBase64) + ".c2ln";
}

const base::Time kNow = base::Time{.unix_sec = 1'700'000'000};

bool AsksForSignIn(const base::Error& err) { return base::Is(err, workers::ErrNeedsLogin()); }

TEST(CursorCredentialStore, MemoryAndFileElseTheKeychain) {
  EXPECT_EQ(ParseCredentialStore("memory"), CredentialStore::kMemory);
  EXPECT_EQ(ParseCredentialStore("file"), CredentialStore::kFile);
  EXPECT_EQ(ParseCredentialStore("File"), CredentialStore::kKeychain);
  EXPECT_EQ(ParseCredentialStore(""), CredentialStore::kKeychain);
  EXPECT_EQ(ParseCredentialStore(std::nullopt), CredentialStore::kKeychain);

  testutil::ScopedEnv store(std::string(kCredentialStoreEnv), "memory");
  testutil::ScopedEnv home("HOME", "/home/someone");
  LoginPlaces places = LoginPlaces::FromEnvironment();
  EXPECT_EQ(places.store, CredentialStore::kMemory);
  EXPECT_EQ(places.home, "/home/someone");
}

// A Keychain tool that leaves a mark when it runs and then prints out and
// exits with code.
std::string FakeSecurity(const testutil::TempDir& dir, std::string out, int code) {
  return dir
      .Write("security",
             "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/security.ran\"\nprintf '%s' '" + out + "'\nexit " +
                 std::to_string(code) + "\n",
             0755)
      .string();
}

TEST(CursorAccessToken, MemoryStoreTouchesNothing) {
  testutil::TempDir dir;
  dir.Write(".cursor/auth.json", R"({"accessToken":"t"})");
  LoginPlaces places{.store = CredentialStore::kMemory, .home = dir.str(), .security = FakeSecurity(dir, "t", 0)};
  auto token = AccessToken(base::Background(), places);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "Cursor uses in-memory credentials; plan usage is unavailable outside the CLI");
  EXPECT_FALSE(AsksForSignIn(token.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "security.ran"));
}

TEST(CursorAccessToken, Keychain) {
  testutil::TempDir dir;
  LoginPlaces places{.store = CredentialStore::kKeychain, .home = dir.str()};

  places.security = FakeSecurity(dir, "  tok.en.x \n", 0);
  auto token = AccessToken(base::Background(), places);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "tok.en.x");
  EXPECT_EQ(testutil::ReadFile(dir.path() / "security.ran"),
            "find-generic-password -s cursor-access-token -a cursor-user -w\n");

  places.security = FakeSecurity(dir, " ", 0);
  token = AccessToken(base::Background(), places);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "Cursor is not logged in; run `cursor-agent login`");
  EXPECT_TRUE(AsksForSignIn(token.error()));

  const std::string keychain_failed =
      "could not read Cursor's login from the Keychain; run `cursor-agent login`, then allow access when macOS asks";
  places.security = FakeSecurity(dir, "secret", 44);
  token = AccessToken(base::Background(), places);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), keychain_failed);
  EXPECT_FALSE(AsksForSignIn(token.error()));

  places.security = dir.str() + "/no-such-tool";  // this machine has no Keychain
  token = AccessToken(base::Background(), places);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), keychain_failed);
}

TEST(CursorAccessToken, AuthFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;                    // the token, or the error's text
    bool sign_in = false;
  };
  const std::vector<Case> cases = {
      {"token", R"({"accessToken":"  a.b.c  ","refreshToken":"r"})", "a.b.c"},
      {"missing file", std::nullopt, "Cursor login not found; sign in with `cursor-agent login`", true},
      {"no token", R"({"refreshToken":"r"})",
       "Cursor has no account login for plan usage; sign in with `cursor-agent login`", true},
      {"blank token", R"({"accessToken":"  "})",
       "Cursor has no account login for plan usage; sign in with `cursor-agent login`", true},
      {"not json", "accessToken=x", "Cursor's auth.json is invalid; sign in again with `cursor-agent login`"},
      {"not an object", R"(["x"])", "Cursor's auth.json is invalid; sign in again with `cursor-agent login`"},
  };
  for (const auto& c : cases) {
    testutil::TempDir home;
    if (c.content) home.Write(".cursor/auth.json", *c.content);
    auto token = AccessToken(base::Background(), {.store = CredentialStore::kFile, .home = home.str()});
    if (token) {
      EXPECT_EQ(*token, c.want) << c.name;
    } else {
      EXPECT_EQ(token.error().Message(), c.want) << c.name;
      EXPECT_EQ(AsksForSignIn(token.error()), c.sign_in) << c.name;
    }
  }
}

TEST(CursorAccessToken, AuthFileErrorsThatAreNotTheFile) {
  auto token = AccessToken(base::Background(), {.store = CredentialStore::kFile, .home = ""});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "could not locate Cursor's login folder");

  testutil::TempDir home;
  std::filesystem::create_directories(home.path() / ".cursor/auth.json");  // a folder cannot be read
  token = AccessToken(base::Background(), {.store = CredentialStore::kFile, .home = home.str()});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "could not read Cursor's auth.json; check its file permissions");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  token = ReadAccessToken(ctx, AuthFile(home.str()));
  ASSERT_FALSE(token);
  EXPECT_TRUE(base::Is(token.error(), base::Canceled()));
}

TEST(CursorSessionCookie, FromTheTokensSubject) {
  struct Case {
    std::string name, token, want;
    bool sign_in = false;
  };
  const std::string user = Token(R"({"sub":"auth0|user_01","exp":1700000001})");
  const std::string plain = Token(R"({"sub":"user_02"})");
  const std::string forever = Token(R"({"sub":"a|b|user_03","exp":0})");
  const std::string bad_form = "Cursor's login is not in the expected form; run `cursor-agent login`";
  const std::string no_user = "Cursor's login has no user; run `cursor-agent login`";
  const std::vector<Case> cases = {
      {"user id", user, "user_01%3A%3A" + user},
      {"no bar", plain, "user_02%3A%3A" + plain},
      {"never expires", forever, "user_03%3A%3A" + forever},
      {"padded payload", "h." + base::Base64Encode(R"({"sub":"x"})", base::kURLBase64) + ".s",
       "x%3A%3Ah." + base::Base64Encode(R"({"sub":"x"})", base::kURLBase64) + ".s"},
      {"two parts", "a.b", bad_form},
      {"four parts", "a.b.c.d", bad_form},
      {"not base64url", "a.b+c/.d", bad_form},
      {"no sub", Token(R"({"exp":1})"), no_user},
      {"payload not an object", Token("[1]"), no_user},
      {"expired now", Token(R"({"sub":"u","exp":1700000000})"), "Cursor login expired", true},
      {"expired long ago", Token(R"({"sub":"u","exp":1})"), "Cursor login expired", true},
  };
  for (const auto& c : cases) {
    auto cookie = SessionCookie(c.token, kNow);
    if (cookie) {
      EXPECT_EQ(*cookie, c.want) << c.name;
    } else {
      EXPECT_EQ(cookie.error().Message(), c.want) << c.name;
      EXPECT_EQ(AsksForSignIn(cookie.error()), c.sign_in) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::cursor
