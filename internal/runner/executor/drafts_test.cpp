#include "internal/runner/executor/drafts.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/plugins/digest.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/testutil/testutil.h"

namespace vorn::executor {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

protocol::PluginManifest Manifest(std::string_view action) {
  protocol::PluginManifest m;
  m.name = "drafted";
  m.version = "1.0.0";
  m.description = "Written by the agent.";
  m.extensions.vorn.schema_version = 1;
  m.extensions.vorn.action = std::string(action);
  return m;
}

std::string PipelineJSON(std::string run = "make lint") {
  auto m = Manifest(protocol::kActionDeliveryPipeline);
  protocol::PipelineStep lint;
  lint.id = "lint";
  lint.phase = protocol::kPhaseAfterTurn;
  lint.run = std::move(run);
  m.extensions.vorn.pipeline.emplace().steps = std::vector{lint};
  return *base::ToJSON(m);
}

std::string SignInJSON() {
  auto m = Manifest(protocol::kActionSignIn);
  protocol::SignInSpec s;
  s.id = "aws";
  s.label = "AWS";
  s.login = protocol::Argv{"aws", "sso", "login"};
  s.hint = "aws says the token expired";
  m.extensions.vorn.sign_in = s;
  return *base::ToJSON(m);
}

// Padded with trailing blanks (still the same JSON) to exactly size bytes.
std::string PaddedTo(std::string json, size_t size) {
  json.resize(size, ' ');
  return json;
}

protocol::PluginPolicy NoCommands() {
  auto policy = protocol::DefaultPluginPolicy();
  policy.allow_commands = false;
  return policy;
}

TEST(PluginDraftTest, JudgesTheFileAgainstItsActionAndThePolicy) {
  const std::string pipeline = ".vorn/pipeline.json";
  const std::string signin = ".vorn/signin.json";
  struct Case {
    std::string name;
    std::string file;
    std::string bytes;
    protocol::PluginPolicy policy;
    std::string error;  // a prefix; "" for none
    bool manifest;
    bool blocked;
  } cases[] = {
      {"a valid pipeline", pipeline, PipelineJSON(), protocol::DefaultPluginPolicy(), "", true, false},
      {"a valid sign-in", signin, SignInJSON(), protocol::DefaultPluginPolicy(), "", true, false},
      {"a sign-in written as a pipeline", pipeline, SignInJSON(), protocol::DefaultPluginPolicy(),
       "its action is cli.signin, not delivery.pipeline", true, false},
      {"a pipeline written as a sign-in", signin, PipelineJSON(), protocol::DefaultPluginPolicy(),
       "its action is delivery.pipeline, not cli.signin", true, false},
      {"not JSON", pipeline, "{\"name\": ", protocol::DefaultPluginPolicy(), "it is not JSON: ", false, false},
      {"an invalid manifest", pipeline, R"({"name":"Bad Name","version":"1.0.0","description":"d"})",
       protocol::DefaultPluginPolicy(), "plugin name must be", true, false},
      {"refused by the policy", pipeline, PipelineJSON(), NoCommands(), "", true, true},
      {"invalid and refused: only the error", signin, PipelineJSON(), NoCommands(), "its action is", true, false},
      {"exactly the limit", pipeline, PaddedTo(PipelineJSON(), kMaxPluginDraftBytes), protocol::DefaultPluginPolicy(),
       "", true, false},
      {"one byte over the limit", pipeline, PaddedTo(PipelineJSON(), kMaxPluginDraftBytes + 1),
       protocol::DefaultPluginPolicy(), "the plugin is larger than 16 KiB", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PluginDraft(c.file, c.bytes, c.policy);
    EXPECT_EQ(p.file, c.file);
    EXPECT_EQ(p.digest, plugins::SHA256Digest(c.bytes));
    EXPECT_THAT(p.digest, StartsWith("sha256:"));
    EXPECT_EQ(p.digest.size(), 7u + 64u);
    if (c.error.empty()) {
      EXPECT_EQ(p.error, "");
    } else {
      EXPECT_THAT(p.error, StartsWith(c.error));
    }
    EXPECT_EQ(p.manifest.has_value(), c.manifest);
    EXPECT_EQ(!p.blocked.empty(), c.blocked) << p.blocked;
  }
  // The refusal is the policy's own sentence.
  EXPECT_EQ(PluginDraft(pipeline, PipelineJSON(), NoCommands()).blocked,
            "step lint runs a command, and your plugin policy allows none");
}

TEST(BacklogImportTest, KeepsABodyThatDecodesAndSaysWhatIsWrong) {
  const std::string valid = R"({"source":"clickup","label":"ClickUp","items":[{"id":"a1","title":"Fix login"}]})";
  auto ok = BacklogImport(valid);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.digest, plugins::SHA256Digest(valid));
  ASSERT_TRUE(ok.body.items);
  EXPECT_EQ(ok.body.items->at(0).title, "Fix login");

  auto empty = BacklogImport(R"({"source":"clickup","items":[]})");
  EXPECT_EQ(empty.error, "there are no tasks in it");
  EXPECT_EQ(empty.body.source, "clickup");

  auto broken = BacklogImport("[1, 2");
  EXPECT_THAT(broken.error, StartsWith("it is not JSON: "));
  EXPECT_EQ(broken.body, protocol::BacklogImportFileBody{});
  EXPECT_EQ(*base::ToJSON(broken.body), R"({"source":"","items":null})");

  std::string big = valid;
  big.resize(kMaxBacklogBytes + 1, ' ');
  auto large = BacklogImport(big);
  EXPECT_EQ(large.error, "the task list is larger than 512 KiB");
  EXPECT_EQ(large.body, protocol::BacklogImportFileBody{});
  EXPECT_EQ(large.digest, plugins::SHA256Digest(big));
}

TEST(ReadTriageTest, KeepsResultsThatDecodeAndSaysWhatIsWrong) {
  auto ok = ReadTriage(R"({"results":[{"task_id":"t1","areas":["web"],"next":true}]})");
  EXPECT_EQ(ok.error, "");
  ASSERT_TRUE(ok.body.results);
  EXPECT_TRUE(ok.body.results->at(0).next);

  auto bad = ReadTriage(R"({"results":[{"task_id":"t1","areas":["../etc"]}]})");
  EXPECT_EQ(bad.error, R"(result 1: "../etc" is not a folder relative to the project)");
  ASSERT_TRUE(bad.body.results);
  EXPECT_EQ(bad.body.results->size(), 1u);

  auto broken = ReadTriage("not json");
  EXPECT_THAT(broken.error, StartsWith("it is not JSON: "));
  EXPECT_FALSE(broken.body.results);

  auto large = ReadTriage(std::string(kMaxTriageBytes + 1, ' '));
  EXPECT_EQ(large.error, "the triage file is larger than 128 KiB");
  EXPECT_FALSE(large.body.results);
}

protocol::JobEvent Event(int64_t seq, std::string_view type, std::string payload) {
  protocol::JobEvent ev{.job_id = "job_1", .seq = seq, .type = type};
  ev.payload.bytes = std::move(payload);
  return ev;
}

TEST(LatestDigestTest, TakesTheNewestDecodableEventOfItsKindAndFile) {
  const std::vector<protocol::JobEvent> events = {
      Event(1, "plugin_draft", R"({"file":".vorn/pipeline.json","digest":"sha256:old"})"),
      Event(2, "plugin_draft", R"({"file":".vorn/signin.json","digest":"sha256:signin"})"),
      Event(3, "backlog_import", R"({"digest":"sha256:list","body":{"source":"x","items":null}})"),
      Event(4, "plugin_draft", R"({"file":".vorn/pipeline.json","digest":"sha256:new"})"),
      Event(5, "backlog_import", R"({"digest":7})"),  // does not decode
      Event(6, "plugin_draft", "[]"),
      Event(7, "log", R"({"text":"x","file":".vorn/pipeline.json","digest":"sha256:log"})"),
  };
  EXPECT_EQ(LatestDraftDigest(events, ".vorn/pipeline.json"), "sha256:new");
  EXPECT_EQ(LatestDraftDigest(events, ".vorn/signin.json"), "sha256:signin");
  EXPECT_EQ(LatestDraftDigest(events, ".vorn/other.json"), "");
  EXPECT_EQ(LatestBacklogImportDigest(events), "sha256:list");
  EXPECT_EQ(LatestBacklogImportDigest({}), "");
}

// ---------------------------------------------------------------------------
// The reports, through the engine.

class Reports : public ::testing::Test {
 protected:
  Reports() { h.Build(); }

  std::vector<protocol::JobEvent> Of(std::string_view type) {
    std::vector<protocol::JobEvent> out;
    for (auto& ev : h.Events(kJob)) {
      if (ev.type == type) out.push_back(std::move(ev));
    }
    return out;
  }
  template <class T>
  T Decoded(const protocol::JobEvent& ev) {
    auto p = base::FromJSON<T>(ev.payload.bytes);
    EXPECT_TRUE(p.has_value());
    return p ? *p : T{};
  }

  static constexpr const char* kJob = "job_1";
  Harness h;
  testutil::TempDir wt;
};

TEST_F(Reports, ASignInWrittenAsAPipelineDraftIsRefused) {
  wt.Write(".vorn/pipeline.json", SignInJSON());
  ReportPluginDrafts(h.engine(), kJob, wt.str());
  auto drafts = Of("plugin_draft");
  ASSERT_EQ(drafts.size(), 1u);
  auto p = Decoded<protocol::PluginDraftPayload>(drafts[0]);
  EXPECT_EQ(p.file, ".vorn/pipeline.json");
  EXPECT_EQ(p.error, "its action is cli.signin, not delivery.pipeline");
  ASSERT_TRUE(p.manifest);
  EXPECT_EQ(p.manifest->extensions.vorn.action, "cli.signin");
}

TEST_F(Reports, DraftsAreSentOncePerContentPipelineFirst) {
  wt.Write(".vorn/signin.json", SignInJSON());
  wt.Write(".vorn/pipeline.json", PipelineJSON("make v1"));
  ReportPluginDrafts(h.engine(), kJob, wt.str());
  auto first = Of("plugin_draft");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(Decoded<protocol::PluginDraftPayload>(first[0]).file, ".vorn/pipeline.json");
  EXPECT_EQ(Decoded<protocol::PluginDraftPayload>(first[1]).file, ".vorn/signin.json");

  // The same bytes again, also after a restart: nothing.
  ReportPluginDrafts(h.engine(), kJob, wt.str());
  h.Restart();
  ReportPluginDrafts(h.engine(), kJob, wt.str());
  EXPECT_EQ(Of("plugin_draft").size(), 2u);

  // Changed bytes, then back to the first version: each is new against the
  // latest one sent.
  wt.Write(".vorn/pipeline.json", PipelineJSON("make v2"));
  ReportPluginDrafts(h.engine(), kJob, wt.str());
  wt.Write(".vorn/pipeline.json", PipelineJSON("make v1"));
  ReportPluginDrafts(h.engine(), kJob, wt.str());
  auto all = Of("plugin_draft");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(Decoded<protocol::PluginDraftPayload>(all[3]).digest, plugins::SHA256Digest(PipelineJSON("make v1")));
}

TEST_F(Reports, AnOversizedFileIsDigestedWholeSoAChangeFarInIsSentAgain) {
  // Each file is well over its limit and changes only in its last byte.
  struct Case {
    std::string job;
    std::string file;
    size_t size;
    void (*report)(Executor&, const std::string&, const std::string&);
  };
  const Case cases[] = {
      {"job_pipeline", ".vorn/pipeline.json", 20000, ReportPluginDrafts},
      {"job_backlog", ".vorn/backlog.json", kMaxBacklogBytes + 70000, ReportBacklogImport},
      {"job_triage", ".vorn/triage.json", kMaxTriageBytes + 70000, ReportTriage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes(c.size, ' ');
    std::vector<std::string> written;
    for (char last : {'a', 'b'}) {
      bytes.back() = last;
      wt.Write(c.file, bytes);
      c.report(h.engine(), c.job, wt.str());
      written.push_back(plugins::SHA256Digest(bytes));
    }
    std::vector<std::string> sent;
    for (const auto& ev : h.Events(c.job)) sent.push_back(nlohmann::json::parse(ev.payload.bytes).value("digest", ""));
    EXPECT_EQ(sent, written);
  }
}

TEST_F(Reports, TheMachinesPolicyBlocksADraft) {
  h.engine().SetConfig(h.engine().Config().WithPluginPolicy(NoCommands()));
  wt.Write(".vorn/pipeline.json", PipelineJSON());
  ReportPluginDrafts(h.engine(), kJob, wt.str());
  auto drafts = Of("plugin_draft");
  ASSERT_EQ(drafts.size(), 1u);
  auto p = Decoded<protocol::PluginDraftPayload>(drafts[0]);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.blocked, "step lint runs a command, and your plugin policy allows none");
}

TEST_F(Reports, LinksInTheNotesFolderAreNeverFollowed) {
  testutil::TempDir outside;
  outside.Write("pipeline.json", PipelineJSON());
  outside.Write("triage.json", R"({"results":[{"task_id":"t1","areas":[]}]})");
  std::filesystem::create_directories(wt.path() / ".vorn");
  std::filesystem::create_symlink(outside.path() / "pipeline.json", wt.path() / ".vorn" / "pipeline.json");
  ReportPluginDrafts(h.engine(), kJob, wt.str());

  // A notes folder that is itself a link.
  testutil::TempDir other;
  std::filesystem::create_directory_symlink(outside.path(), other.path() / ".vorn");
  ReportTriage(h.engine(), kJob, other.str());

  EXPECT_THAT(h.Events(kJob), IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "triage.json"));
}

TEST_F(Reports, ABrokenTaskListIsSentOnce) {
  ReportBacklogImport(h.engine(), kJob, wt.str());  // no file: nothing
  wt.Write(".vorn/backlog.json", "{not json");
  ReportBacklogImport(h.engine(), kJob, wt.str());
  ReportBacklogImport(h.engine(), kJob, wt.str());
  auto lists = Of("backlog_import");
  ASSERT_EQ(lists.size(), 1u);
  auto p = Decoded<protocol::BacklogImportPayload>(lists[0]);
  EXPECT_THAT(p.error, StartsWith("it is not JSON: "));
  EXPECT_EQ(p.body, protocol::BacklogImportFileBody{});

  wt.Write(".vorn/backlog.json", R"({"source":"clickup","items":[{"id":"a1","title":"Fix login"}]})");
  ReportBacklogImport(h.engine(), kJob, wt.str());
  ASSERT_EQ(Of("backlog_import").size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(wt.path() / ".vorn" / "backlog.json"));  // left in place
}

TEST_F(Reports, ATriageIsSentWheneverFoundAndThenRemoved) {
  const std::string invalid = R"({"results":[]})";
  wt.Write(".vorn/triage.json", invalid);
  ReportTriage(h.engine(), kJob, wt.str());
  EXPECT_FALSE(std::filesystem::exists(wt.path() / ".vorn" / "triage.json"));
  ReportTriage(h.engine(), kJob, wt.str());

  // The same content written again is sent again.
  wt.Write(".vorn/triage.json", invalid);
  ReportTriage(h.engine(), kJob, wt.str());

  auto triages = Of("triage");
  ASSERT_EQ(triages.size(), 2u);
  auto p = Decoded<protocol::TriagePayload>(triages[0]);
  EXPECT_EQ(p.error, "no results");
  EXPECT_EQ(p.digest, plugins::SHA256Digest(invalid));
}

}  // namespace
}  // namespace vorn::executor
