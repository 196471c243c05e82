#include "internal/runner/archiveclient/archiveclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/chatcrypto/sealed_job.h"
#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/chatcrypto/testpeer/http_standin.h"

namespace vorn::archiveclient {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testpeer::HttpReply;
using testpeer::HttpRequest;
using testpeer::HttpStandin;

// Answers each call with the same result; built from an error, it plays a token source that fails.
class FixedTokens : public tokens::Source {
 public:
  explicit FixedTokens(base::Result<std::string> token) : token_(std::move(token)) {}
  base::Result<std::string> Token(const base::Context&) override { return token_; }

 private:
  base::Result<std::string> token_;
};

std::shared_ptr<tokens::Source> Tokens(std::string token = "tok-1") {
  return std::make_shared<FixedTokens>(std::move(token));
}

const std::string kZip = "PK\x03\x04 pretend this is a ZIP";

TEST(Download, FetchesPlainBytesOnAMachineThatIsNotPaired) {
  HttpStandin relay([](const HttpRequest&) { return HttpReply{200, kZip}; });
  // The trailing slash on the relay URL must not show up in the request: the target checked below
  // starts with a single slash.
  Client client{nullptr, relay.URL() + "/", Tokens()};
  auto zip = client.Download(base::Background(), "job/a b", "arc_1");
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(*zip, kZip);
  const auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The slash and the space of the job id arrive escaped, so the relay still sees one segment
  // between jobs and archives.
  EXPECT_EQ(requests[0].target, "/runner/jobs/job%2Fa%20b/archives/arc_1");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer tok-1");
}

TEST(Download, OpensSealedBytesOnlyWhenTheyAreTheOnesTheIdNames) {
  testpeer::ConsolePeer console;
  const std::string sealed = console.SealArchive(kZip);
  const std::string id = chatcrypto::AttachmentID("arc", sealed);
  // Sealed from the same ZIP with the same key, yet its bytes must differ from the first sealing,
  // or the swap below would go unnoticed.
  const std::string other = console.SealArchive(kZip);
  std::string body = sealed;
  // The handler holds body by reference, so each assignment below changes what the next download
  // receives.
  HttpStandin relay([&](const HttpRequest&) { return HttpReply{200, body}; });
  const auto key = std::make_shared<const chatcrypto::Key>(console.key());

  Client paired{key, relay.URL(), Tokens()};
  auto zip = paired.Download(base::Background(), "job_a", id);
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(*zip, kZip);

  // Another sealing of the same ZIP opens, but is not the upload named.
  body = other;
  // The key could open these bytes, so the refusal has to come from comparing them with the id.
  auto swapped = paired.Download(base::Background(), "job_a", id);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(base::Is(swapped.error(), chatcrypto::OpeningError()));

  // A sealed body whose id matches but that was sealed with another key.
  testpeer::ConsolePeer stranger;
  body = stranger.SealArchive(kZip);
  // The id is computed from the stranger's bytes, so the id check passes and the failure comes
  // from opening with the wrong key.
  auto foreign = paired.Download(base::Background(), "job_a", chatcrypto::AttachmentID("arc", body));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), chatcrypto::OpeningError()));

  body = sealed;
  // Without a key there is no id check; the body is refused because it is recognised as sealed,
  // instead of being returned as if it were a ZIP.
  Client unpaired{nullptr, relay.URL(), Tokens()};
  auto unreadable = unpaired.Download(base::Background(), "job_a", id);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::Is(unreadable.error(), chatcrypto::OpeningError()));
}

TEST(Download, RefusesRedirectsStatusesAndOversizedBodies) {
  // 10,485,761 bytes: one over the ZIP limit but well under kMaxBodyBytes, so it is the final size
  // check that answers, not the cap on reading.
  std::string big(10 * 1024 * 1024 + 1, 'z');
  HttpStandin relay([&](const HttpRequest& req) {
    if (req.target.ends_with("/moved")) return HttpReply{302, "", {{"Location", "/runner/jobs/j/archives/elsewhere"}}};
    if (req.target.ends_with("/gone")) return HttpReply{404, "{}"};
    if (req.target.ends_with("/big")) return HttpReply{200, big};
    return HttpReply{200, "ok"};
  });
  Client client{nullptr, relay.URL(), Tokens()};
  EXPECT_EQ(client.Download(base::Background(), "j", "moved").error().Message(),
            "ZIP download failed (HTTP 302); attach the file again");
  EXPECT_EQ(client.Download(base::Background(), "j", "gone").error().Message(),
            "ZIP download failed (HTTP 404); attach the file again");
  EXPECT_EQ(client.Download(base::Background(), "j", "big").error().Message(), "ZIP download exceeds 10 MB");
  std::vector<std::string> targets;
  for (const auto& r : relay.Requests()) targets.push_back(r.target);
  EXPECT_THAT(targets, ElementsAre("/runner/jobs/j/archives/moved", "/runner/jobs/j/archives/gone",
                                   "/runner/jobs/j/archives/big"));
}

TEST(Download, ChecksTheRelayAddressAndTheTokenFirst) {
  // Runs a download that is expected to fail and returns the message; the braces at each call fill
  // chat_key, relay_url and tokens in that order.
  auto fail = [](Client client) { return client.Download(base::Background(), "j", "a").error().Message(); };
  EXPECT_EQ(fail({nullptr, "ws://relay.example.com", Tokens()}), "ZIP downloads require an HTTPS relay connection");
  EXPECT_EQ(fail({nullptr, "https://relay.example.com?x=1", Tokens()}), "invalid relay URL for ZIP download");
  EXPECT_EQ(fail({nullptr, "https://relay.example.com",
                  std::make_shared<FixedTokens>(base::Fail(base::Error("console down")))}),
            "could not authenticate ZIP download");
  std::string closed_url;
  {
    HttpStandin gone([](const HttpRequest&) { return HttpReply{}; });
    closed_url = gone.URL();
  }
  EXPECT_THAT(fail({nullptr, closed_url, Tokens()}), StartsWith("could not download ZIP: "));
}

}  // namespace
}  // namespace vorn::archiveclient
