/*
 * Seals jobs, images and commands with a console peer, changes the sealed records, and checks what
 * the opening functions then return. The fixture's peer supplies the key for both directions, so a
 * refusal in the change tables comes from the changed record and not from a wrong key. Those
 * tables pair a name with one change, apply it to a fresh copy of a good record and expect the
 * opening error. The accepting tests check the opened fields against the plain values that went
 * in, and the attachment identifiers are checked against fixed hashes.
 */
#include "internal/chatcrypto/sealed_job.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/testpeer/console_peer.h"

namespace vorn::chatcrypto {
namespace {

using testpeer::ConsolePeer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The bytes are only base64-encoded under the PNG media type. No picture header is added, so the
// tests can use short words as image contents.
protocol::Image PNG(std::string bytes) {
  return protocol::Image{std::string(protocol::kMediaPNG), base::Base64Encode(bytes)};
}

// Gives all twelve fields that the prompt is bound to a value other than the empty default. The
// change table depends on this: setting chrome to false or continues_from to "" is only a change
// because they start as true and "job_0".
protocol::Job PlainJob(std::string id = "job_a") {
  protocol::Job job;
  job.id = std::move(id);
  job.runner_id = "run_1";
  job.repo = "shop";
  job.cli = "claude";
  job.prompt = "Fix the login page";
  job.instructions = "Keep the tests green";
  job.model = "opus";
  job.permission_mode = "plan";
  job.effort = "high";
  job.chrome = true;
  job.account = "work";
  job.continues_from = "job_0";
  job.worktree_mode = "fork";
  job.worktree_base = "main";
  job.title = "Login page";
  job.status = "queued";
  return job;
}

// Compares by error identity, not by message text. The name in what tells which table row failed,
// since the loops share this one check.
void ExpectOpeningError(const base::Error& err, const std::string& what) {
  EXPECT_TRUE(base::Is(err, OpeningError())) << what << ": " << err.Message();
}

// Denies that any start was received unsealed, so a command that opens with this answer must have
// gone the signed way.
const StartedUnsealed kNoneUnsealed = [](std::string_view) { return false; };

class SealedJobTest : public ::testing::Test {
 protected:
  ConsolePeer console;
  // Refers to the key inside console, so it must stay declared after it: members are initialised
  // in order of declaration. Each test gets its own fixture and with it a fresh random key.
  const Key& key = console.key();
};

TEST_F(SealedJobTest, AStartWithTwoImagesOpens) {
  const auto images = std::vector{PNG("first image"), PNG("second image")};
  const protocol::JobStart sealed = console.SealStart(PlainJob(), images, 4);
  // Checks first that the peer really sealed these fields. Otherwise an OpenStart that merely
  // copied its input would pass the comparisons below.
  ASSERT_TRUE(IsEncrypted(sealed.job.prompt));
  ASSERT_TRUE(IsEncrypted(sealed.job.title));
  // Instructions travel inside the sealed prompt and the clear field is empty, so the text found
  // after opening can only come from the inner message.
  EXPECT_EQ(sealed.job.instructions, "");

  auto opened = OpenStart(key, sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->job.prompt, "Fix the login page");
  EXPECT_EQ(opened->job.instructions, "Keep the tests green");
  EXPECT_EQ(opened->job.title, "Login page");
  EXPECT_EQ(opened->images, images);
  EXPECT_EQ(opened->next_seq, sealed.next_seq);
  // Reads the version from the still sealed job, because opening replaces the prompt that carries
  // it.
  EXPECT_EQ(PolicyVersion(key, sealed.job), 4);
}

TEST_F(SealedJobTest, AnyChangeToAStartGivesTheOpeningError) {
  const protocol::JobStart sealed = console.SealStart(PlainJob(), {PNG("first"), PNG("second")});
  // Same contents and same key as the first start, but another job id. Its prompt and title can
  // therefore be refused only because their bindings name job_b instead of job_a.
  const protocol::JobStart other = console.SealStart(PlainJob("job_b"), {PNG("first"), PNG("second")});

  // The image rows test the digest list in the prompt: order, number and sealing must all agree.
  // The added image is properly sealed with the right key and fails only because the prompt does
  // not list it. The unsealed one holds the true content of the first image and still must not
  // pass.
  std::vector<std::pair<std::string, std::function<void(protocol::JobStart&)>>> changes = {
      {"images swapped", [](auto& s) { std::swap(s.images[0], s.images[1]); }},
      {"image dropped", [](auto& s) { s.images.pop_back(); }},
      {"image added", [&](auto& s) { s.images.push_back(console.SealImage(PNG("third"))); }},
      {"image unsealed", [](auto& s) { s.images[0] = PNG("first"); }},
      {"prompt of another job", [&](auto& s) { s.job.prompt = other.job.prompt; }},
      {"title of another job", [&](auto& s) { s.job.title = other.job.title; }},
      {"title in plain", [](auto& s) { s.job.title = "Login page"; }},
      {"prompt in plain", [](auto& s) { s.job.prompt = "Fix the login page"; }},
  };
  // Every field the prompt is bound to.
  const std::vector<std::pair<std::string, std::function<void(protocol::Job&)>>> bound = {
      {"runner_id", [](auto& j) { j.runner_id = "run_2"; }},
      {"repo", [](auto& j) { j.repo = "other"; }},
      {"cli", [](auto& j) { j.cli = "codex"; }},
      {"id", [](auto& j) { j.id = "job_b"; }},
      {"model", [](auto& j) { j.model = "haiku"; }},
      {"permission_mode", [](auto& j) { j.permission_mode = "bypass"; }},
      {"effort", [](auto& j) { j.effort = "low"; }},
      {"chrome", [](auto& j) { j.chrome = false; }},
      {"account", [](auto& j) { j.account = "home"; }},
      {"continues_from", [](auto& j) { j.continues_from = ""; }},
      {"worktree_mode", [](auto& j) { j.worktree_mode = "reuse"; }},
      {"worktree_base", [](auto& j) { j.worktree_base = "dev"; }},
  };
  // Wraps each change of a job as a change of a start, so both tables run through one loop. The
  // function is captured by value, which gives the stored wrapper its own copy.
  for (const auto& [name, change] : bound) {
    changes.emplace_back("bound field " + name, [change](auto& s) { change(s.job); });
  }
  for (const auto& [name, change] : changes) {
    // Starts again from the good record, so that each row tests exactly one change and cannot fail
    // because of an earlier row.
    protocol::JobStart start = sealed;
    change(start);
    auto opened = OpenStart(key, start);
    ASSERT_FALSE(opened) << name;
    ExpectOpeningError(opened.error(), name);
  }
  // Fields outside the binding may change.
  protocol::JobStart start = sealed;
  // Neither status nor origin is part of the prompt's or the title's binding text, so both can
  // change without resealing the job.
  start.job.status = "running";
  start.job.origin = "terminal";
  EXPECT_TRUE(OpenStart(key, start));
}

TEST_F(SealedJobTest, AStartFromAnotherKeyOrWithoutTitleOrImages) {
  // Seals the same plain job under the same binding texts, leaving the key as the only reason for
  // the refusal.
  ConsolePeer stranger;
  auto foreign = OpenStart(key, stranger.SealStart(PlainJob(), {}));
  ASSERT_FALSE(foreign);
  ExpectOpeningError(foreign.error(), "another key");

  protocol::Job untitled = PlainJob();
  // The peer leaves an empty title unsealed, and opening must accept that. Only a title with plain
  // words in it is refused, as the change table above shows.
  untitled.title = "";
  auto opened = OpenStart(key, console.SealStart(untitled, {}));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->job.title, "");
  EXPECT_THAT(opened->images, IsEmpty());
}

TEST_F(SealedJobTest, OpenedImagesMustPassTheImageChecks) {
  // All five images are sealed and listed correctly, so the digest comparison passes and the
  // refusal comes from the later check of the opened list. That is why the message is compared
  // here and not the opening error.
  auto five = OpenStart(key, console.SealStart(PlainJob(), {PNG("1"), PNG("2"), PNG("3"), PNG("4"), PNG("5")}));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "decrypted image is invalid");

  // SealStart seals its images itself, so this one is sealed twice. Opening removes one layer and
  // leaves an image that still has the encrypted media type, which the image check must refuse.
  auto nested = OpenStart(key, console.SealStart(PlainJob(), {console.SealImage(PNG("inner"))}));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "decrypted image is invalid");
}

TEST_F(SealedJobTest, ALegacyPlaintextAdmitsNoImages) {
  protocol::JobStart start = console.SealStart(PlainJob(), {});
  // Seals bare words without the inner message prefix, under the binding of this same job. They
  // must open as the whole prompt, with no instructions. The binding does not include the prompt,
  // so replacing it afterwards is fine.
  start.job.prompt = key.Seal("just the words", PromptBinding(start.job)).value();
  auto opened = OpenStart(key, start);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->job.prompt, "just the words");
  EXPECT_EQ(opened->job.instructions, "");

  // Bare words have no image list, so even an image sealed with the right key has nothing to
  // match.
  start.images.push_back(console.SealImage(PNG("x")));
  auto refused = OpenStart(key, start);
  ASSERT_FALSE(refused);
  ExpectOpeningError(refused.error(), "legacy with an image");
}

// Sets issued_at and rewind_to to values other than zero, so that a test can see them carried over
// or changed.
protocol::JobCommand Message(std::string id, std::string text) {
  protocol::JobCommand c;
  c.kind = "message";
  c.message_id = std::move(id);
  c.text = std::move(text);
  c.instructions = "be brief";
  c.issued_at = 1'700'000'000'123;
  c.rewind_to = 3;
  return c;
}

TEST_F(SealedJobTest, ASignedCommandOpensWithWhatTheGuardNeeds) {
  const protocol::Job job = console.SealJob(PlainJob(), {}, 6);
  const auto images = std::vector{PNG("screenshot")};
  protocol::JobCommandFrame frame = console.SealCommand(job, Message("msg_1", "Now the footer"), images);
  frame.next_seq = 9;
  // The shown ids are not covered by the command's binding. Opening must replace them with ids
  // worked out from the sealed images, not pass them on.
  frame.command.shown_image_ids = {"mimg_forged"};

  auto proof = OpenCommandProof(key, frame, kNoneUnsealed);
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_TRUE(proof->is_signed);
  EXPECT_EQ(proof->issued_at, 1'700'000'000'123);
  // The 6 was sealed into the job's prompt. The command's own message carries no policy version.
  EXPECT_EQ(proof->policy_version, 6);
  const protocol::JobCommand& c = proof->frame.command;
  EXPECT_EQ(c.text, "Now the footer");
  EXPECT_EQ(c.instructions, "be brief");
  EXPECT_EQ(c.images, images);
  // The id hashes the sealed bytes, so they are taken from the frame as sent. The opened command
  // holds the plain image, which would give another id.
  const std::string sealed_bytes = base::Base64Decode(frame.command.images[0].data).value();
  EXPECT_THAT(c.shown_image_ids, ElementsAre(StoredImageID("job_a", sealed_bytes)));
  EXPECT_EQ(proof->frame.job.prompt, "Fix the login page");
  EXPECT_EQ(proof->frame.next_seq, 9);
  EXPECT_EQ(proof->frame.command_id, frame.command_id);

  // Without images the relay's shown ids are dropped.
  protocol::JobCommandFrame bare = console.SealCommand(job, Message("msg_2", "Thanks"));
  bare.command.shown_image_ids = {"mimg_forged"};
  auto plain = OpenCommandProof(key, bare, kNoneUnsealed);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_THAT(plain->frame.command.shown_image_ids, IsEmpty());
}

TEST_F(SealedJobTest, AnyChangeToASignedCommandGivesTheOpeningError) {
  const protocol::Job job = console.SealJob(PlainJob());
  const protocol::JobCommandFrame frame = console.SealCommand(job, Message("msg_1", "Go on"), {PNG("a"), PNG("b")});
  const protocol::JobCommandFrame other = console.SealCommand(job, Message("msg_2", "Other"));
  // Most rows change a clear field that the text is bound to: rewind_to going from 3 to 4 gives
  // another binding text, so the seal no longer opens. In the "job resealed" row the job has the
  // same content and key, but its prompt was sealed anew, and a command belongs to one particular
  // sealing.
  std::vector<std::pair<std::string, std::function<void(protocol::JobCommandFrame&)>>> changes = {
      {"rewind_to", [](auto& f) { f.command.rewind_to = 4; }},
      {"machine_checks", [](auto& f) { f.command.machine_checks = true; }},
      {"issued_at", [](auto& f) { f.command.issued_at += 1; }},
      {"kind", [](auto& f) { f.command.kind = "merge"; }},
      {"message_id", [](auto& f) { f.command.message_id = "msg_9"; }},
      {"queue_request_id", [](auto& f) { f.command.queue_request_id = "q"; }},
      {"target_message_id", [](auto& f) { f.command.target_message_id = "t"; }},
      {"no message id", [](auto& f) { f.command.message_id = ""; }},
      {"text of another command", [&](auto& f) { f.command.text = other.command.text; }},
      {"images swapped", [](auto& f) { std::swap(f.command.images[0], f.command.images[1]); }},
      {"job resealed", [&](auto& f) { f.job = console.SealJob(PlainJob()); }},
      {"job of another id", [&](auto& f) { f.job = console.SealJob(PlainJob("job_b")); }},
      {"plain job", [](auto& f) { f.job = PlainJob(); }},
      {"plain text", [](auto& f) { f.command.text = "Go on"; }},
  };
  for (const auto& [name, change] : changes) {
    protocol::JobCommandFrame f = frame;
    change(f);
    auto proof = OpenCommandProof(key, f, kNoneUnsealed);
    ASSERT_FALSE(proof) << name;
    ExpectOpeningError(proof.error(), name);
  }
}

TEST_F(SealedJobTest, APlainStopPassesOnlyForAJobThisRunnerStartedPlain) {
  protocol::JobCommandFrame stop;
  stop.job = PlainJob("job_legacy");
  stop.command.kind = "cancel";
  // Set only to show that it is dropped: the expected frame below has no archive ids.
  stop.command.archive_ids = {"arc_x"};
  stop.next_seq = 5;
  stop.command_id = "c_1";
  stop.trace_id = "t_1";
  std::vector<std::string> asked;
  // Notes each id it is asked about, so the test can also check that the question was put once for
  // each accepted stop.
  const StartedUnsealed legacy_only = [&](std::string_view id) {
    asked.emplace_back(id);
    return id == "job_legacy";
  };

  for (const char* kind : {"cancel", "cleanup"}) {
    stop.command.kind = kind;
    auto proof = OpenCommandProof(key, stop, legacy_only);
    ASSERT_TRUE(proof) << kind << ": " << proof.error().Message();
    EXPECT_FALSE(proof->is_signed);
    EXPECT_EQ(proof->issued_at, 0);
    EXPECT_EQ(proof->policy_version, 0);
    // Built up from an empty frame, so the comparison fails if any other part of the plain job or
    // command survives the reduction.
    protocol::JobCommandFrame want;
    want.job.id = "job_legacy";
    want.command.kind = kind;
    want.next_seq = 5;
    want.command_id = "c_1";
    want.trace_id = "t_1";
    EXPECT_EQ(proof->frame, want);
  }
  // Must come before the refusals below, whose copies of the same function add to this list as
  // well.
  EXPECT_THAT(asked, ElementsAre("job_legacy", "job_legacy"));

  // A relay that puts a plain prompt into the frame of a job this runner did
  // not start plain gets nothing; neither does a stop with words, another
  // kind, or a caller that cannot tell.
  std::vector<std::pair<std::string, std::function<void(protocol::JobCommandFrame&, StartedUnsealed&)>>> refused = {
      {"job started sealed", [](auto& f, auto&) { f.job.id = "job_sealed"; }},
      {"stop with text", [](auto& f, auto&) { f.command.text = "stop now"; }},
      {"other kind", [](auto& f, auto&) { f.command.kind = "merge"; }},
      {"no record", [](auto&, auto& s) { s = nullptr; }},
  };
  for (const auto& [name, change] : refused) {
    protocol::JobCommandFrame f = stop;
    // The loop above left the kind at "cleanup". It is set before the change runs, so that the
    // "other kind" row can still override it.
    f.command.kind = "cancel";
    StartedUnsealed started = legacy_only;
    // The "no record" row leaves an empty function. Calling one throws std::bad_function_call, so
    // opening has to test for it and return the error instead.
    change(f, started);
    auto proof = OpenCommandProof(key, f, started);
    ASSERT_FALSE(proof) << name;
    ExpectOpeningError(proof.error(), name);
  }

  // A stop for a sealed job must be signed like every other command.
  const protocol::Job sealed_job = console.SealJob(PlainJob("job_legacy"));
  protocol::JobCommand cancel;
  cancel.kind = "cancel";
  cancel.message_id = "msg_c";
  cancel.issued_at = 1;
  // The cancel has no words, yet its text field holds a sealed message, so it is judged as a
  // signed command even though legacy_only would say yes to this job id.
  auto signed_stop = OpenCommandProof(key, console.SealCommand(sealed_job, cancel), legacy_only);
  ASSERT_TRUE(signed_stop) << signed_stop.error().Message();
  EXPECT_TRUE(signed_stop->is_signed);
  protocol::JobCommandFrame unsigned_for_sealed = stop;
  // Kind, empty text and job id all fit an unsigned stop. The sealed prompt alone must rule it
  // out.
  unsigned_for_sealed.job = sealed_job;
  auto refused_stop = OpenCommandProof(key, unsigned_for_sealed, legacy_only);
  ASSERT_FALSE(refused_stop);
  ExpectOpeningError(refused_stop.error(), "unsigned stop of a sealed job");
}

TEST(AttachmentIDs, HashTheBytesUnderTheirPrefix) {
  EXPECT_EQ(AttachmentID("arc", "abc"), "arc_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given because a plain C string would end at the zero byte: 3 for "job", 1 for
  // the zero and 3 for "abc" make 7.
  EXPECT_EQ(StoredImageID("job", "abc"), AttachmentID("mimg", std::string("job\0abc", 7)));
  // "YWJj" is base64 for "abc", so the digest must equal the hash above. Hashing the base64 text
  // itself would give another value.
  auto digests = ImageDigests(std::vector{protocol::Image{std::string(protocol::kEncryptedMediaType), "YWJj"}});
  ASSERT_TRUE(digests);
  EXPECT_THAT(*digests, ElementsAre("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  for (const auto& bad : {protocol::Image{"image/png", "YWJj"},
                          protocol::Image{std::string(protocol::kEncryptedMediaType), "YWJ"}}) {
    // The first image has good data but is not marked as sealed. The second is marked as sealed,
    // but its three characters are not complete base64.
    auto r = ImageDigests(std::vector{bad});
    ASSERT_FALSE(r);
    ExpectOpeningError(r.error(), bad.data);
  }
}

}  // namespace
}  // namespace vorn::chatcrypto
