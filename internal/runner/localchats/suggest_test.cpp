/*
 * Checks the ranking, naming and filtering of suggestions on made-up paths; the disk is not
 * needed, since the test for an existing clone target is passed in as a function. Entries that
 * break a rule stand beside entries that pass, so a rule that fails shows up as an extra, missing
 * or misplaced suggestion.
 */
#include "internal/runner/localchats/suggest.h"

#include <gtest/gtest.h>

namespace vorn::localchats {
namespace {

base::Time At(int64_t sec) { return base::Time::FromUnixNano(sec * 1'000'000'000); }

std::vector<std::string> Names(const std::vector<Suggestion>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.name);
  return out;
}

TEST(Suggest, RanksByChatsThenLastUseThenFolder) {
  std::vector<RepoUse> uses = {
      {"/Users/x/code/app", At(10)}, {"/Users/x/code/app", At(11)}, {"/Users/x/code/app", At(12)},
      {"/Users/x/code/lib", At(10)}, {"/Users/x/code/lib", At(20)}, {"/Users/x/code/lib/", At(5)},
      {"/Users/x/b", At(1)},         {"/Users/x/a", At(1)},
      {"/Users/x/wt/job_1", At(99)}, {"/", At(99)}, {"/Users/x/allowed/", At(99)},
  };
  // lib and app have three chats each, since "/Users/x/code/lib/" counts as lib; the last use, 20
  // against 12, puts lib first. The worktree, "/" and the allowed folder carry the time 99, so
  // they would come before a and b if let in.
  auto s = Suggest(uses, {"/Users/x/home-checkout", "/Users/x/code/app"}, {{"allowed", "/Users/x/allowed"}},
                   "/Users/x/wt", "/Users/x");
  EXPECT_EQ(Names(s), (std::vector<std::string>{"lib", "app", "a", "b", "home-checkout"}));
  EXPECT_EQ(s[0].chats, 3);
  EXPECT_EQ(s[0].last_used, At(20));
  EXPECT_EQ(s[0].path, "~/code/lib");
  EXPECT_EQ(s[0].full_path, "/Users/x/code/lib");
  EXPECT_EQ(s[4].chats, 0);
  EXPECT_FALSE(s[4].last_used.has_value());
}

TEST(Suggest, KeepsTheBestTwelveAndNamesThemUniquely) {
  std::vector<std::string> folders;
  for (int i = 0; i < 15; ++i) folders.push_back("/f/" + std::string(1, char('a' + i)));
  EXPECT_EQ(Suggest({}, folders, {}, "", "").size(), kMaxLocalSuggestions);

  // Without chats the folders rank by path, so "/x/api" is named before "/y/api". The project
  // already holds "api", which leaves "api-2" and "api-3".
  auto s = Suggest({}, {"/x/api", "/y/api", "/z/my app!", "/z/...", "/z/café", "/Users/x", "/Users/xy"},
                   {{"api", "/w/api"}}, "", "/Users/x");
  std::map<std::string, std::string> paths;
  for (const auto& x : s) paths[x.full_path] = x.name + " " + x.path;
  EXPECT_EQ(paths, (std::map<std::string, std::string>{
                       {"/x/api", "api-2 /x/api"},
                       {"/y/api", "api-3 /y/api"},
                       {"/z/my app!", "my-app /z/my app!"},
                       {"/z/...", "repo /z/..."},
                       {"/z/café", "caf /z/café"},
                       {"/Users/x", "x ~"},
                       {"/Users/xy", "xy /Users/xy"},
                   }));
}

TEST(AddRemote, SkipsWhatCannotOrNeedNotBeCloned) {
  std::vector<Suggestion> local = Suggest({}, {"/h/code/web"}, {}, "", "/h");
  std::vector<Remote> remotes = {
      {"acme/api", "me"},      {"acme/a/b", "me"},   {"acme/has space", "me"}, {"acme/..", "me"},
      {"acme/web", "me"},      {"acme/core", "me"},  {"other/cloned", "me"},   {"acme/api", "work"},
  };
  auto exists = [](const std::string& p) { return p == "/h/dev/cloned"; };
  auto s = AddRemote(local, remotes, {{"core", "/src/core"}}, "/h/dev", "/h", exists);
  // The local suggestion plus acme/api. The folders web and core are taken, the target of
  // other/cloned exists, and the second acme/api repeats a folder just added, so the account stays
  // "me".
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].name, "api");
  EXPECT_EQ(s[1].path, "~/dev/api");
  EXPECT_EQ(s[1].full_path, "/h/dev/api");
  EXPECT_EQ(s[1].remote, "acme/api");
  EXPECT_EQ(s[1].account, "me");
  EXPECT_EQ(s[1].chats, 0);

  std::vector<Remote> many;
  for (int i = 0; i < 30; ++i) many.push_back({"o/r" + std::to_string(i), "me"});
  EXPECT_EQ(AddRemote({}, many, {}, "/h/dev", "/h", nullptr).size(), kMaxRemoteSuggestions);
}

}  // namespace
}  // namespace vorn::localchats
