/*
 * Tests the secrets client against a local HTTP server. A test sets the relay's answer for a path,
 * calls the client and compares the values or the exact error text. Clients are built with a null
 * key to act as a machine that is not paired, or with the key of a ConsolePeer, which also seals
 * the values they must open.
 */
#include "internal/runner/secretsclient/secretsclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/chatcrypto/testpeer/http_standin.h"

namespace vorn::secretsclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testpeer::HttpReply;
using testpeer::HttpRequest;
using testpeer::HttpStandin;

// Gives the same result on each call, a token or an error, so a test can also drive the
// authentication failure.
class FixedTokens : public tokens::Source {
 public:
  explicit FixedTokens(base::Result<std::string> token) : token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }

 private:
  base::Result<std::string> token_;
};

// The first test looks for this token in the authorization header.
std::shared_ptr<tokens::Source> Tokens() { return std::make_shared<FixedTokens>(std::string("tok-1")); }

// Builds the body of an answer, such as {"secrets":{"A":"b"}}.
std::string Secrets(const std::map<std::string, std::string>& values) {
  return nlohmann::json{{"secrets", values}}.dump();
}

// A relay whose answer the test sets per path.
struct Relay {
  // Guards answers, which a test changes while the server is already running.
  std::mutex mu;
  std::map<std::string, HttpReply> answers;
  // Declared after mu and answers because its handler uses both: it is built once they exist and
  // destroyed before them.
  HttpStandin server{[this](const HttpRequest& req) {
    std::lock_guard lock(mu);
    auto it = answers.find(req.target);
    // Targets are compared as they were sent, with escapes, and one without an answer gets a 404.
    return it == answers.end() ? HttpReply{404, "{}"} : it->second;
  }};
  void Answer(const std::string& target, HttpReply reply) {
    std::lock_guard lock(mu);
    // Overwrites an earlier answer, so a test can change what the same path returns between two
    // calls.
    answers[target] = std::move(reply);
  }
};

TEST(Resolve, FetchesAndChecksPlainSecretsOnAMachineThatIsNotPaired) {
  Relay relay;
  relay.Answer("/runner/jobs/job_a/secrets", {200, Secrets({{"API_TOKEN", "t0k3n"}, {"DB_URL", "postgres://x"}})});
  Client client{relay.server.URL(), Tokens(), nullptr, nullptr};
  auto values = client.Resolve(base::Background(), "job_a");
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_THAT(*values, ElementsAre(Pair("API_TOKEN", "t0k3n"), Pair("DB_URL", "postgres://x")));
  EXPECT_EQ(relay.server.Requests()[0].Header("authorization"), "Bearer tok-1");

  // The same client now gets a value that looks sealed; having no key, it must refuse it rather
  // than return it as it is.
  relay.Answer("/runner/jobs/job_a/secrets", {200, Secrets({{"API_TOKEN", "vorn-e2ee:v1:sealed"}})});
  EXPECT_EQ(client.Resolve(base::Background(), "job_a").error().Message(),
            "pair this machine before using encrypted project secrets");
}

TEST(Resolve, OpensSealedSecretsForTheJobsProject) {
  Relay relay;
  testpeer::ConsolePeer console;
  const auto key = std::make_shared<const chatcrypto::Key>(console.key());
  relay.Answer("/runner/jobs/job_a/secrets", {200, Secrets({{"API_TOKEN", console.SealSecret("shop", "API_TOKEN", "t0k3n")}})});
  // Records the ids given to the lookup, to show that it is asked once and with the job's own id.
  std::vector<std::string> asked;
  Client client{relay.server.URL(), Tokens(), key, [&](std::string_view job) {
                  asked.emplace_back(job);
                  return base::Result<std::string>("shop");
                }};
  auto values = client.Resolve(base::Background(), "job_a");
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_THAT(*values, ElementsAre(Pair("API_TOKEN", "t0k3n")));
  EXPECT_THAT(asked, ElementsAre("job_a"));

  const std::string not_authenticated =
      "project secret could not be authenticated; re-save legacy secrets from a paired browser";
  // Sealed for another project, under another name, or not sealed at all.
  for (const std::string& value : {console.SealSecret("blog", "API_TOKEN", "t0k3n"),
                                   console.SealSecret("shop", "OTHER", "t0k3n"), std::string("t0k3n")}) {
    // Each value is served as API_TOKEN of the project shop, so the sealing is the only thing that
    // differs from the answer that worked.
    relay.Answer("/runner/jobs/job_a/secrets", {200, Secrets({{"API_TOKEN", value}})});
    EXPECT_EQ(client.Resolve(base::Background(), "job_a").error().Message(), not_authenticated);
  }

  // A paired client needs the lookup even when the relay has an answer; it fails before any
  // request is made.
  Client no_lookup{relay.server.URL(), Tokens(), key, nullptr};
  EXPECT_EQ(no_lookup.Resolve(base::Background(), "job_a").error().Message(), "local project identity is required");
  // An empty project name and a failed lookup must end in the same message.
  for (auto lookup : {RepoForJob([](std::string_view) { return base::Result<std::string>(""); }),
                      RepoForJob([](std::string_view) -> base::Result<std::string> {
                        return base::Fail(base::Error("no such job"));
                      })}) {
    Client broken{relay.server.URL(), Tokens(), key, lookup};
    EXPECT_EQ(broken.Resolve(base::Background(), "job_a").error().Message(), "local project identity is unavailable");
  }

  relay.Answer("/runner/projects/shop/watchdog-secrets",
               {200, Secrets({{"PING_KEY", console.SealSecret("shop", "PING_KEY", "k")}})});
  // Works without a lookup because the caller names the project, which is used both in the path
  // and to open the value.
  Client watchdog{relay.server.URL(), Tokens(), key, nullptr};
  auto watched = watchdog.ResolveWatchdog(base::Background(), "shop");
  ASSERT_TRUE(watched) << watched.error().Message();
  EXPECT_THAT(*watched, ElementsAre(Pair("PING_KEY", "k")));
}

TEST(Resolve, RefusesAnswersOutsideTheLimits) {
  Relay relay;
  Client client{relay.server.URL(), Tokens(), nullptr, nullptr};
  // Sets the answer and resolves in one step, so each case below is one line.
  auto answer_with = [&](std::string body, int status = 200) {
    relay.Answer("/runner/jobs/job_a/secrets", {status, std::move(body)});
    return client.Resolve(base::Background(), "job_a");
  };
  std::map<std::string, std::string> fifty;
  // Fifty is exactly kMaxSecrets and must pass, since only a larger count is refused.
  for (int i = 0; i < 50; ++i) fifty["S_" + std::to_string(i)] = "v";
  EXPECT_EQ(answer_with(Secrets(fifty)).value().size(), 50u);
  EXPECT_THAT(answer_with(R"({"secrets":{}})").value(), IsEmpty());
  // Only the first JSON value counts.
  EXPECT_TRUE(answer_with(R"({"secrets":{"A":"b"}} trailing words)"));

  auto fifty_one = fifty;
  // A new key, as the loop made S_0 to S_49, so the count becomes 51.
  fifty_one["S_X"] = "v";
  const std::string invalid = "invalid project secrets response";
  // The cases in order: too many secrets, no secrets member, a null one, a bad name, an empty
  // value, a value that is not a string, no JSON at all, and a body over the byte limit. The last
  // has kMaxSecretsAnswer letters plus 20 bytes of JSON around them, so it is cut before its
  // closing quote.
  for (const std::string& body : {Secrets(fifty_one), std::string(R"({"other":1})"), std::string(R"({"secrets":null})"),
                                  Secrets({{"lower_case", "v"}}), Secrets({{"EMPTY", ""}}),
                                  std::string(R"({"secrets":{"A":5}})"), std::string("not json"),
                                  R"({"secrets":{"A":")" + std::string(kMaxSecretsAnswer, 'x') + R"("}})"}) {
    // Prints just the start of the body, as the last one is several megabytes long.
    EXPECT_EQ(answer_with(body).error().Message(), invalid) << body.substr(0, 60);
  }
  EXPECT_EQ(answer_with("{}", 500).error().Message(), "project secrets retrieval failed (HTTP 500)");
  // Shows that a redirect is reported by its status and not followed.
  EXPECT_EQ(answer_with("", 302).error().Message(), "project secrets retrieval failed (HTTP 302)");
}

TEST(Resolve, EscapesIdentifiersAndChecksTheRelayAddress) {
  Relay relay;
  Client client{relay.server.URL(), Tokens(), nullptr, nullptr};
  (void)client.Resolve(base::Background(), "job/a b");
  (void)client.ResolveWatchdog(base::Background(), "my shop/..");
  // Both calls got a 404 and their results are dropped; what counts here is the targets the server
  // saw.
  ASSERT_EQ(relay.server.Requests().size(), 2u);
  EXPECT_EQ(relay.server.Requests()[0].target, "/runner/jobs/job%2Fa%20b/secrets");
  // The slash is escaped and the dots are kept, so "my shop/.." stays one path segment and cannot
  // climb to another path.
  EXPECT_EQ(relay.server.Requests()[1].target, "/runner/projects/my%20shop%2F../watchdog-secrets");

  // None of the cases up to the failing token source sends a request: the address is checked
  // first, then the token.
  auto fail = [](Client c) { return c.ResolveWatchdog(base::Background(), "shop").error().Message(); };
  EXPECT_EQ(fail({"http://relay.example.com", Tokens(), nullptr, nullptr}),
            "project secrets require an HTTPS relay connection");
  for (const char* url : {"https://u@relay.example.com", "https://relay.example.com/?q", "https://relay.example.com#f"}) {
    EXPECT_EQ(fail({url, Tokens(), nullptr, nullptr}), "invalid relay URL for project secrets") << url;
  }
  EXPECT_EQ(fail({"https://relay.example.com", std::make_shared<FixedTokens>(base::Fail(base::Error("x"))), nullptr,
                  nullptr}),
            "could not authenticate to retrieve project secrets");
  std::string closed;
  {
    HttpStandin gone([](const HttpRequest&) { return HttpReply{}; });
    // Copied out before the server is destroyed at the end of the block; after that nothing
    // answers at this address.
    closed = gone.URL();
  }
  EXPECT_EQ(fail({closed, Tokens(), nullptr, nullptr}), "could not reach the relay for project secrets");
}

TEST(ResolvePublication, ChecksTheTaskTargetAndValue) {
  Relay relay;
  Client client{relay.server.URL(), Tokens(), nullptr, nullptr};
  // A publication that passes each check; the cases below change one field of it at a time.
  nlohmann::json good = {
      {"publication",
       {{"task_id", "task_1"},
        {"repo", "shop"},
        {"name", "API_TOKEN"},
        {"target", {{"repository", "me/shop"}, {"scope", "repository"}, {"application", "actions"}, {"account", "me"}}}}},
      {"value", "t0k3n"}};
  relay.Answer("/runner/secret-publications/task_1", {200, good.dump()});
  auto value = client.ResolvePublication(base::Background(), "task_1");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(value->value, "t0k3n");
  EXPECT_EQ(value->publication.target.repository, "me/shop");

  // The cases in order: another task than the one asked for, a name that is refused, an unknown
  // scope and an empty value.
  for (auto change : std::vector<std::function<void(nlohmann::json&)>>{
           [](auto& j) { j["publication"]["task_id"] = "task_2"; },
           [](auto& j) { j["publication"]["name"] = "GITHUB_TOKEN"; },
           [](auto& j) { j["publication"]["target"]["scope"] = "org"; },
           [](auto& j) { j["value"] = ""; },
       }) {
    // A fresh copy, so that changes do not add up and each case fails for its own reason.
    nlohmann::json bad = good;
    change(bad);
    // Still served under the path of task_1, so the first case can fail only through the id in the
    // body.
    relay.Answer("/runner/secret-publications/task_1", {200, bad.dump()});
    EXPECT_EQ(client.ResolvePublication(base::Background(), "task_1").error().Message(),
              "invalid secret publication response");
  }
}

}  // namespace
}  // namespace vorn::secretsclient
