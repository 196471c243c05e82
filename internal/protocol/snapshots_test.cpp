/*
 * Checks how readiness records are compared and how machine snapshots are encoded. The comparison
 * table varies one aspect of a two-check record at a time. The golden cases fix exact JSON text,
 * including which empty members lose their key, and the round trips show that decoding restores a
 * value equal to the one encoded.
 */
#include "internal/protocol/snapshots.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace vorn::protocol {
namespace {

// Takes whole seconds since the Unix epoch; 1740821400 is written as 2025-03-01T09:30:00Z.
base::Time At(int64_t unix_sec) { return base::Time{.unix_sec = unix_sec}; }

// Group and label are constant, so two checks built here differ only in the arguments passed; fix
// stays empty until a test sets it.
Check MakeCheck(std::string id, std::string status = "ok", std::string detail = "") {
  return Check{.id = std::move(id), .group = "tools", .label = "Label", .status = std::move(status),
               .detail = std::move(detail)};
}

// The variants are copies of ab with a single change, so a failing row points at the one member or
// property that SameChecks treated wrongly.
TEST(SameChecksTest, Table) {
  const Readiness ab{.checked_at = At(100), .checks = std::vector{MakeCheck("a"), MakeCheck("b")}};
  Readiness later = ab;
  later.checked_at = At(200);
  // Holds the same two checks as ab, swapped: the lists are compared position by position, so this
  // counts as a change.
  const Readiness ba{.checked_at = At(100), .checks = std::vector{MakeCheck("b"), MakeCheck("a")}};
  const Readiness a_only{.checked_at = At(100), .checks = std::vector{MakeCheck("a")}};
  Readiness other_detail = ab;
  (*other_detail.checks)[1].detail = "found 2.0";
  Readiness other_fix = ab;
  (*other_fix.checks)[0].fix = "brew install gh";
  // An engaged empty list and an absent one differ under operator==, yet SameChecks substitutes an
  // empty list for the absent one and reports them as the same.
  const Readiness empty{.checks = std::vector<Check>{}};
  const Readiness never_filled{};

  struct Case {
    const char* name;
    std::optional<Readiness> a, b;
    bool same;
  };
  // An absent record is tried on either side against a present one without checks, because having
  // no record must stay distinct from having a record with nothing in it.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent and present without checks", std::nullopt, empty, false},
      {"present without checks and absent", empty, std::nullopt, false},
      {"only checked_at differs", ab, later, true},
      {"same checks in another order", ab, ba, false},
      {"one check fewer", ab, a_only, false},
      {"detail differs", ab, other_detail, false},
      {"fix differs", ab, other_fix, false},
      {"no list and an empty list", never_filled, empty, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameChecks(c.a, c.b), c.same) << c.name;
  }
}

TEST(SnapshotEncodingTest, Golden) {
  RunnerLoad load{.cpus = 8, .cpu_percent = 12.5, .memory_total = 17179869184,
                  .memory_available = 4294967296, .sampled_at = At(1740821400)};
  Agent bare{.name = "claude"};
  // last_user_at is left unset. It is a plain time, not an optional, but OMIT_EMPTY still drops
  // its key when it is zero.
  LocalChat chat{.agent = "codex", .session_id = "s1", .repo = "web", .title = "Fix it",
                 .started_at = At(1740821400), .updated_at = At(1740821460), .messages = 3};
  // repos is engaged but empty and so gives [], while the empty chat_key_id, agents, readiness and
  // features leave no key at all.
  Hello hello{.version = "0.52.2", .repos = std::vector<std::string>{},
              .clis = std::vector<std::string>{"claude"}};
  // readiness is ALWAYS, so the nested record is written even when untouched, with the zero time
  // and a null list.
  RunnerReadiness readiness{};

  struct Case {
    const char* name;
    std::string got, want;
  };
  const Case cases[] = {
      // No limits configured: neither limit is written; the program's own
      // figures always are.
      {"load without limits", base::ToJSON(load).value(),
       R"({"cpus":8,"cpu_percent":12.5,"memory_total":17179869184,"memory_available":4294967296,)"
       R"("loaded":false,"vorn_cpu_percent":0,"vorn_memory":0,"sampled_at":"2025-03-01T09:30:00Z"})"},
      {"agent without models", base::ToJSON(bare).value(), R"({"name":"claude","models":null})"},
      {"chat without owner message", base::ToJSON(chat).value(),
       R"({"agent":"codex","session_id":"s1","repo":"web","title":"Fix it",)"
       R"("started_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-01T09:31:00Z","messages":3})"},
      {"hello on a machine not paired", base::ToJSON(hello).value(),
       R"({"version":"0.52.2","repos":[],"clis":["claude"]})"},
      {"readiness never filled", base::ToJSON(readiness).value(),
       R"({"readiness":{"checked_at":"0001-01-01T00:00:00Z","checks":null}})"},
      {"empty previews", base::ToJSON(RunnerPreviews{}).value(), R"({"previews":null})"},
  };
  // The row's name is printed on failure, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Snapshots are compared by deep equality after a trip through the wire, so
// every member must come back as it went out.
TEST(SnapshotEncodingTest, RoundTrip) {
  // The fraction 41.5 has an exact binary form, so the equality check below doesn't hinge on
  // decimal rounding.
  AgentUsage usage{.plan = "max",
                   .windows = std::vector<UsageWindow>{{.label = "5h", .used_percent = 41.5,
                                                        .window_minutes = 300,
                                                        .resets_at = At(1740830000)}},
                   .fetched_at = At(1740821400)};
  // The sample nests deeply: a named account carries its own usage record, whose windows are unset
  // and must return from null as absent. version and newer_version stay empty, so their keys are
  // missing and decoding must leave the defaults.
  Agent agent{.name = "claude",
              .models = std::vector<std::string>{"opus", "sonnet"},
              .default_model = "opus",
              .usage = usage,
              .accounts = {{.name = "work", .email = "a@example.com", .logged_in = true,
                            .usage = AgentUsage{.off = true}}},
              .project_accounts = {{"web", "work"}, {"api", "work"}},
              .newer_models = {"opus-5"}};
  // The second agent has no models list, which must come back absent and not as an empty list.
  RunnerAgents agents{.agents = std::vector{agent, Agent{.name = "echo"}}};
  auto back = base::FromJSON<RunnerAgents>(base::ToJSON(agents).value());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, agents);

  // Only cpu_limit is set. memory_limit is 0, so its key is omitted, and the member's default of 0
  // makes the decoded record equal again. The process memory, 1 << 30, is 1073741824 bytes and
  // still fits an int before it widens to int64_t.
  RunnerLoad load{.cpus = 4, .cpu_limit = 80, .loaded = true, .reason = "cpu above 80%",
                  .processes = {{.name = "node", .job_id = "job_1",
                                 .pids = std::vector<int64_t>{10, 11}, .count = 2,
                                 .cpu_percent = 99.5, .memory = 1 << 30}},
                  .last_close = CloseResult{.name = "node", .closed = 2, .at = At(1740821400)},
                  .sampled_at = At(1740821405)};
  auto load_back = base::FromJSON<RunnerLoad>(base::ToJSON(load).value());
  // Guards the dereference on the next line, which needs a decoded value.
  ASSERT_TRUE(load_back.has_value()) << load_back.error().Message();
  EXPECT_EQ(*load_back, load);
}

}  // namespace
}  // namespace vorn::protocol
