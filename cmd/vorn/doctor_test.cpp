/*
 * Checks how a relay address becomes a health address, and that the agent table keeps its three
 * entries in a fixed order.
 */
#include "cmd/vorn/doctor.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

TEST(HealthURLTest, RelayAddressesBecomeHTTP) {
  // Trailing slashes collapse before healthz is appended and a base path stays; an address without
  // a scheme gives an empty string.
  struct Case {
    std::string relay, want;
  } cases[] = {
      {"ws://127.0.0.1:8080/", "http://127.0.0.1:8080/healthz"},
      {"wss://relay.example.com//", "https://relay.example.com/healthz"},
      {"wss://relay.example.com/base", "https://relay.example.com/base/healthz"},
      {"https://relay.example.com", "https://relay.example.com/healthz"},
      {"relay.example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HealthURL(c.relay), c.want) << c.relay;
}

TEST(DoctorAgentsTest, KnownAgentsInCheckOrder) {
  // An assertion, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(DoctorAgents().size(), 3u);
  EXPECT_EQ(DoctorAgents()[0].name, "claude");
  EXPECT_EQ(DoctorAgents()[1].install, R"(npm install -g --prefix "$HOME/.local" @openai/codex)");
  EXPECT_EQ(DoctorAgents()[2].login, "cursor-agent login");
}

}  // namespace
}  // namespace vorn::cmd
