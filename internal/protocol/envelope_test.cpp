/*
 * Pins the exact text that typed records become on the wire, and how that text is read back.
 * Encode wraps a record in an object with a type and data, Decode takes such an object apart
 * without reading the data into a record, and DecodeData does that last step on request, so each
 * stage can fail by itself. Expected texts are compared literally, which makes key order and the
 * omission of empty fields part of the contract. The last tests leave the envelope out and check
 * ToJSON and FromJSON on the records alone.
 */
#include "internal/protocol/envelope.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/protocol/events.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/job.h"
#include "internal/protocol/snapshots.h"

namespace vorn::protocol {
namespace {

using base::ToJSON;

TEST(EnvelopeTest, EncodeWrapsTheRecord) {
  struct Case {
    std::string frame;
    std::string got;
    std::string want;
  };
  // Generic over the record type, so one table can mix different records; each case is already
  // reduced to text when the table is built.
  auto enc = [](std::string_view frame, const auto& v) { return Encode(frame, v).value(); };
  const Case cases[] = {
      {"ack", enc(kFrameCommandAck, CommandAck{"c1"}),
       R"({"type":"command.ack","data":{"command_id":"c1"}})"},
      {"refused start", enc(kFrameJobRejected, JobRejected{.job_id = "job_a", .start = true}),
       R"({"type":"job.rejected","data":{"job_id":"job_a","start":true}})"},
      {"refused command", enc(kFrameJobRejected, JobRejected{.job_id = "job_a", .command_id = "c2"}),
       R"({"type":"job.rejected","data":{"job_id":"job_a","command_id":"c2"}})"},
      {"leaving", enc(kFrameRunnerLeaving, RunnerLeaving{std::string(kLeavingToken)}),
       R"({"type":"runner.leaving","data":{"reason":"token"}})"},
      {"escaping", enc(kFrameJobDraft, JobDraft{"j", 4, 10, "<a & b>"}),
       R"({"type":"job.draft","data":{"job_id":"j","after_seq":4,"offset":10,"text":"\u003ca \u0026 b\u003e"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.frame;
}

TEST(EnvelopeTest, RawPayloadTravelsUnchanged) {
  const std::string payload = R"({"z":1,"a":[1.50,-0,"\u00e9\n"],"n":null,"big":12345678901234567890})";
  JobEvent event{.job_id = "job_a", .seq = 7, .type = "tool", .payload = {payload}};
  auto bytes = Encode(kFrameJobEvent, event);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  // The event's time was never set, so no "at" key may appear after the payload.
  EXPECT_EQ(*bytes, R"({"type":"job.event","data":{"job_id":"job_a","seq":7,"type":"tool","payload":)" +
                        payload + "}}");

  auto envelope = Decode(*bytes);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().Message();
  EXPECT_EQ(envelope->type, "job.event");
  auto back = DecodeData<JobEvent>(*envelope);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->payload.bytes, payload);
  // Equality covers the whole record, so the absent "at" must also read back as the zero time.
  EXPECT_EQ(*back, event);
}

TEST(EnvelopeTest, EncodeRefusesBrokenRawJSON) {
  // An object and an array that are cut off, an unfinished literal, and a complete value followed
  // by more text: raw bytes have to be exactly one JSON value.
  for (std::string broken : {R"({"a":)", "[1,2", "tru", "{} trailing"}) {
    JobEvent event{.job_id = "j", .seq = 1, .type = "log", .payload = {broken}};
    auto bytes = Encode(kFrameJobEvent, event);
    // The streamed text is evaluated only when the assertion fails, which is when bytes does hold
    // a value, so the dereference there is valid.
    ASSERT_FALSE(bytes.has_value()) << broken << " gave " << *bytes;
    EXPECT_TRUE(bytes.error().Message().starts_with("encode job.event: ")) << bytes.error().Message();
  }
  // EncodeRaw takes the data as text and must apply the same rule: no value at all, two values, or
  // a value with a tail are refused.
  for (std::string data : {"", "{} {}", "{\"a\":1}x"}) {
    EXPECT_FALSE(EncodeRaw(kFrameJobEvent, data).has_value()) << data;
  }
  // Whitespace around the value and between its tokens is removed, so {"a": 1} is written as
  // {"a":1}.
  EXPECT_EQ(EncodeRaw(kFrameJobEvent, " {\"a\": 1}\n").value(), R"({"type":"job.event","data":{"a":1}})");
}

TEST(EnvelopeTest, EncodeRefusesANumberJSONCannotHold) {
  // JSON has no notation for NaN or infinity, so encoding has to fail instead of writing text that
  // a reader would reject.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    RunnerLoad load{.cpus = 8, .cpu_percent = 12.5};
    // The load's own 12.5 is valid and the bad number sits in a nested process entry, so the
    // refusal must come up from inside the list.
    load.processes.push_back({.name = "node", .cpu_percent = bad});
    auto bytes = Encode(kFrameRunnerLoad, load);
    ASSERT_FALSE(bytes.has_value()) << *bytes;
    EXPECT_TRUE(bytes.error().Message().starts_with("encode runner.load: json: unsupported value: "))
        << bytes.error().Message();
  }
}

TEST(EnvelopeTest, DecodeNeedsAJSONObject) {
  // Apart from the empty, non-JSON and cut-off texts, these are valid JSON of the wrong kind; even
  // null must not pass as an empty envelope.
  for (std::string message : {"", "not json", "[1]", "\"hello\"", "42", "null", "{\"type\":"}) {
    auto envelope = Decode(message);
    ASSERT_FALSE(envelope.has_value()) << message;
    EXPECT_TRUE(envelope.error().Message().starts_with("decode envelope: ")) << envelope.error().Message();
  }
  // The type belongs to the envelope itself, so a number there fails in Decode, before a record is
  // asked for.
  auto wrong_type = Decode(R"({"type":5,"data":{}})");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(wrong_type.error().Message().starts_with("decode envelope: "));
}

TEST(EnvelopeTest, DataIsDecodedOnlyOnRequest) {
  // A known frame without data is still an envelope; its record is not.
  auto envelope = Decode(R"({"type":"event.ack"})");
  ASSERT_TRUE(envelope.has_value()) << envelope.error().Message();
  EXPECT_EQ(envelope->type, "event.ack");
  auto ack = DecodeData<EventAck>(*envelope);
  ASSERT_FALSE(ack.has_value());
  // The message names the frame, although the call passes only the envelope and the record type.
  EXPECT_TRUE(ack.error().Message().starts_with("decode event.ack data: ")) << ack.error().Message();

  // A seq that is not a number fails the record only.
  envelope = Decode(R"({"type":"event.ack","data":{"job_id":"j","seq":"3"}})");
  ASSERT_TRUE(envelope.has_value());
  ack = DecodeData<EventAck>(*envelope);
  ASSERT_FALSE(ack.has_value());
  EXPECT_TRUE(ack.error().Message().starts_with("decode event.ack data: ")) << ack.error().Message();
}

// Both levels carry an extra key: "extra" beside the data and "later" inside it. "Job_ID" must
// still fill job_id, so keys are matched without regard to case.
TEST(EnvelopeTest, DecodeDataIgnoresUnknownKeys) {
  auto envelope = Decode(
      R"({"type":"event.ack","extra":[1],"data":{"Job_ID":"job_a","seq":3,"error":"too big","later":{"x":1}}})");
  ASSERT_TRUE(envelope.has_value()) << envelope.error().Message();
  auto ack = DecodeData<EventAck>(*envelope);
  ASSERT_TRUE(ack.has_value()) << ack.error().Message();
  EXPECT_EQ(*ack, (EventAck{"job_a", 3, "too big"}));
}

TEST(EnvelopeTest, ReceivedRecordsRoundTrip) {
  // Uses nested records and a list of images, so a fault in any one level shows up as an unequal
  // frame.
  JobCommandFrame frame{
      .job = {.id = "job_a", .runner_id = "run_1", .repo = "web", .cli = "claude", .prompt = "hi",
              .status = "running", .created_by = "u1"},
      .command = {.kind = "message", .text = "more", .images = {{"image/png", "AAAA"}}},
      .next_seq = 12,
      .command_id = "cmd_1",
  };
  auto bytes = Encode(kFrameJobCommand, frame);
  ASSERT_TRUE(bytes.has_value());
  auto envelope = Decode(*bytes);
  ASSERT_TRUE(envelope.has_value());
  auto back = DecodeData<JobCommandFrame>(*envelope);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Fields left empty here must come back as their defaults, whether they were written or omitted,
  // or the comparison fails.
  EXPECT_EQ(*back, frame);

  // 4000000000 is above the 32-bit signed limit of 2147483647, so process ids have to keep their
  // 64-bit width through both directions.
  CloseProgram close{.name = "node", .pids = std::vector<int64_t>{12, 4000000000}};
  envelope = Decode(Encode(kFrameLoadClose, close).value());
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(DecodeData<CloseProgram>(*envelope).value(), close);
}

TEST(EnvelopeTest, MachineControlFrames) {
  for (auto frame : {kFrameLoadClose, kFrameSetupInput, kFrameSetupRequest, kFrameRepoRequest,
                     kFramePreviewRequest, kFramePreviewConnect, kFrameProjectSecretGitHub}) {
    EXPECT_TRUE(IsMachineControlFrame(frame)) << frame;
  }
  // The two literals are wrapped because a braced list in a range-for needs one element type; a
  // bare literal would not compile beside the constants.
  for (auto frame : {kFrameEndpointControl, kFrameJobStart, kFrameEventAck, kFrameAgentUpdates,
                     std::string_view("Load.Close"), std::string_view("")}) {
    EXPECT_FALSE(IsMachineControlFrame(frame)) << frame;
  }
}

// Every record with nothing filled in writes exactly its keys without an
// omission rule, in table order.
TEST(FramesTest, EmptyRecordsWriteTheirFixedKeys) {
  // The optional environment key is absent here. This text is built into the publication below,
  // and that into the two records holding a publication, so a key change in the target shows in
  // all of them.
  const std::string target = R"({"repository":"","scope":"","application":"","account":""})";
  const std::string publication = R"({"task_id":"","repo":"","name":"","target":)" + target + "}";
  EXPECT_EQ(ToJSON(JobDraft{}), R"({"job_id":"","after_seq":0,"offset":0,"text":""})");
  EXPECT_EQ(ToJSON(CommandAck{}), R"({"command_id":""})");
  EXPECT_EQ(ToJSON(JobRejected{}), R"({"job_id":""})");
  EXPECT_EQ(ToJSON(RunnerLeaving{}), R"({"reason":""})");
  EXPECT_EQ(ToJSON(EventAck{}), R"({"job_id":"","seq":0})");
  EXPECT_EQ(ToJSON(AgentUpdates{}), R"({"on":false})");
  EXPECT_EQ(ToJSON(PrivateControl{}), R"({"task_id":"","encrypted":""})");
  // An unset list is written as null and a set but empty one as [], so the two states stay
  // distinct on the wire.
  EXPECT_EQ(ToJSON(CloseProgram{}), R"({"name":"","pids":null})");
  EXPECT_EQ(ToJSON(CloseProgram{.pids = std::vector<int64_t>{}}), R"({"name":"","pids":[]})");
  EXPECT_EQ(ToJSON(SetupInput{}), R"({"task_id":""})");
  EXPECT_EQ(ToJSON(RepoRequest{}), R"({"name":""})");
  EXPECT_EQ(ToJSON(PreviewRequest{}), R"({"job_id":""})");
  EXPECT_EQ(ToJSON(PreviewConnect{}), R"({"preview_id":"","stream_id":""})");
  EXPECT_EQ(ToJSON(GitHubSecretTarget{}), target);
  EXPECT_EQ(ToJSON(GitHubSecretPublication{}), publication);
  EXPECT_EQ(ToJSON(PrivateSecretPublication{}), R"({"request":)" + publication + R"(,"value":""})");
  EXPECT_EQ(ToJSON(GitHubSecretValue{}), R"({"publication":)" + publication + R"(,"value":""})");
  EXPECT_EQ(ToJSON(MachinePairingRequest{}), R"({"public_key":"","code_check":""})");
  EXPECT_EQ(ToJSON(MachinePairingAnswer{}), R"({"public_key":"","browser_public_key":"","sealed":""})");
  // This time has no omission rule, so the zero time is written out as the first instant of year
  // 1, unlike the time of a job event, which is left out.
  EXPECT_EQ(ToJSON(ConnectionChange{}), R"({"at":"0001-01-01T00:00:00Z","connected":false})");
  EXPECT_EQ(ToJSON(Runner{}),
            R"({"id":"","name":"","online":false,"repos":null,"clis":null,)"
            R"("agents":null,"readiness":null,"suggested":null,"last_seen_at":null,"team_id":null,)"
            R"("team_min_role":"","is_owner":false})");
}

TEST(FramesTest, FilledRecordsKeepTableOrder) {
  // The quarter second and the +01:00 offset must both survive writing; converting to UTC would
  // give 08:30 and break the texts below.
  auto at = base::ParseRFC3339("2025-03-01T09:30:00.25+01:00").value();
  EXPECT_EQ(ToJSON(PreviewRequest{.job_id = "j", .port = 5173, .stop = true, .preview_id = "pv",
                                  .url = "https://p.example/x", .expires_at = at}),
            R"({"job_id":"j","port":5173,"stop":true,"preview_id":"pv","url":"https://p.example/x",)"
            R"("expires_at":"2025-03-01T09:30:00.25+01:00"})");
  EXPECT_EQ(ToJSON(SetupInput{"t1", "yes", true}), R"({"task_id":"t1","text":"yes","cancel":true})");
  // With a value set, environment appears between scope and application, not at the end.
  EXPECT_EQ(ToJSON(GitHubSecretTarget{"o/r", "environment", "prod", "actions", "me"}),
            R"({"repository":"o/r","scope":"environment","environment":"prod","application":"actions","account":"me"})");

  // Sets some optional fields and leaves others unset, so the expected text shows omitted keys,
  // nulls and filled values side by side.
  Runner runner{.chat_key_id = "ck", .id = "r1", .name = "Mac", .icon = "laptop", .online = true,
                .presence = {"online", at}, .connections = {{at, true, "hello"}},
                .repos = std::vector<std::string>{"web"}, .logos = {{"web", "w.png"}},
                .team_id = "t9", .outdated = true};
  EXPECT_EQ(ToJSON(runner),
            R"({"chat_key_id":"ck","id":"r1","name":"Mac","icon":"laptop","online":true,)"
            R"("presence":{"state":"online","since":"2025-03-01T09:30:00.25+01:00"},)"
            R"("connections":[{"at":"2025-03-01T09:30:00.25+01:00","connected":true,"reason":"hello"}],)"
            R"("repos":["web"],"logos":{"web":"w.png"},"clis":null,"agents":null,"readiness":null,)"
            R"("suggested":null,"last_seen_at":null,"team_id":"t9","team_min_role":"","is_owner":false,)"
            R"("outdated":true})");
  // Presence is left out only when it is the zero value: a state alone is written.
  EXPECT_EQ(ToJSON(Runner{.presence = {"away", std::nullopt}}),
            R"({"id":"","name":"","online":false,"presence":{"state":"away"},"repos":null,)"
            R"("clis":null,"agents":null,"readiness":null,"suggested":null,"last_seen_at":null,)"
            R"("team_id":null,"team_min_role":"","is_owner":false})");
  // The runner reads id and name of whatever the relay sends.
  auto read = base::FromJSON<Runner>(R"({"id":"r1","name":"Mac","presence":{"state":"away"},"new_field":[]})");
  // Neither the unknown new_field nor a presence without its since time may fail the read.
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->id, "r1");
  EXPECT_EQ(read->name, "Mac");
}

}  // namespace
}  // namespace vorn::protocol
