/*
 * Pins down how the job helpers and job records behave: image checks with their exact error texts,
 * archive links found and replaced in message text, queue order parsing, prompt assembly, the
 * compaction threshold, and the JSON form of the records. The helper tests are mostly tables of
 * input and wanted output run through one call. The record tests compare whole JSON strings, so a
 * renamed, moved or newly written key fails them. Each test builds its own data and shares no
 * state with the others, so they can run in any order.
 */
#include "internal/protocol/job.h"

#include <gtest/gtest.h>

namespace vorn::protocol {
namespace {

using base::ToJSON;

// Valid padded base64 of exactly n characters (n a multiple of 4).
std::string Base64OfLength(size_t n) { return std::string(n, 'A'); }

// The cases fix the order of the checks as well as their results. Several entries break two rules
// at once, and the wanted text shows which rule is reported: the count wins over a bad type, and
// the size wins over bad base64.
TEST(ImagesTest, Validate) {
  // A good image to put in front of a bad one. The error must then name image 2, which shows that
  // positions count from 1 and that checking goes on past the first entry.
  const Image png{"image/png", "iVBORw0KGgo="};
  struct Case {
    std::string name;
    std::vector<Image> images;
    std::string error;  // empty: valid
  };
  // Limits apply to the encoded text. 4194304 characters decode to 4194304 / 4 * 3 = 3145728
  // bytes, which is 3 MB, and 4194308 is the next length that is a multiple of four. The sealed
  // type may be twice as long, 8388608 characters, while its error text still says 3 MB. Empty
  // data passes, as the webp entry shows.
  const Case cases[] = {
      {"none", {}, ""},
      {"four of every kind",
       {png, {"image/jpeg", "AAAA"}, {"image/gif", "AA=="}, {"image/webp", ""}},
       ""},
      {"sealed", {{std::string(kEncryptedMediaType), "AAAA"}}, ""},
      // The count is checked before any image is looked at.
      {"five", std::vector<Image>(5, Image{"image/bmp", "!"}), "at most 4 images per message"},
      {"bmp", {{"image/bmp", "AAAA"}}, R"(image 1: "image/bmp" is not a supported image type)"},
      {"type quoted with escapes", {png, {"a\"b\n", "AAAA"}},
       R"(image 2: "a\"b\n" is not a supported image type)"},
      {"type is case sensitive", {{"image/PNG", "AAAA"}}, R"(image 1: "image/PNG" is not a supported image type)"},
      {"png at the limit", {{"image/png", Base64OfLength(4194304)}}, ""},
      {"png over the limit", {{"image/png", Base64OfLength(4194308)}}, "image 1 is larger than 3 MB"},
      {"sealed at the limit", {{std::string(kEncryptedMediaType), Base64OfLength(8388608)}}, ""},
      {"sealed over the limit", {png, {std::string(kEncryptedMediaType), Base64OfLength(8388612)}},
       "image 2 is larger than 3 MB"},
      {"size before base64", {{"image/png", std::string(4194308, '!')}}, "image 1 is larger than 3 MB"},
      {"not base64", {{"image/gif", "a*cd"}}, "image 1 is not valid base64"},
      {"unpadded", {{"image/gif", "QQ"}}, "image 1 is not valid base64"},
      {"url alphabet", {{"image/gif", "-_-_"}}, "image 1 is not valid base64"},
  };
  for (const auto& c : cases) {
    auto st = ValidateImages(c.images);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      // This must be an ASSERT, because the next line reads error(), which needs a failed result.
      // A miss here ends the test and skips the remaining cases.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ImagesTest, Extensions) {
  EXPECT_EQ(ImageExtension("image/png"), ".png");
  EXPECT_EQ(ImageExtension("image/jpeg"), ".jpg");
  EXPECT_EQ(ImageExtension("image/gif"), ".gif");
  EXPECT_EQ(ImageExtension("image/webp"), ".webp");
  // The sealed type has no extension of its own, so callers must be ready for an empty result.
  EXPECT_EQ(ImageExtension(kEncryptedMediaType), "");
  EXPECT_EQ(ImageMediaType(".jpg"), "image/jpeg");
  // The reverse lookup takes just the spelling that ImageExtension produces: ".jpg" is known,
  // ".jpeg" gives an empty type.
  EXPECT_EQ(ImageMediaType(".jpeg"), "");
}

// Ids come back in order of first appearance and without repeats: links to hex, b32 and hex again
// give {hex, b32}.
TEST(ArchiveLinksTest, References) {
  const std::string b32 = "arc_abcdefghijklmn23";             // 16 base32 characters
  const std::string hex = "arc_" + std::string(64, 'f');      // 64 hex digits
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  // An id is accepted with exactly 16 base32 characters or 64 lower-case hex digits after "arc_",
  // and the closing parenthesis must follow at once, so b32 plus "x" is rejected at 17 characters.
  // A backslash keeps a "]" inside the label, and the label may be empty.
  const Case cases[] = {
      {"no links here", {}},
      {"[a.zip](vorn-archive:" + b32 + ") and [again](vorn-archive:" + b32 + ")", {b32}},
      {"[x](vorn-archive:" + hex + ") then [y](vorn-archive:" + b32 + ") then [z](vorn-archive:" + hex + ")",
       {hex, b32}},
      {R"([a\]b](vorn-archive:)" + b32 + ")", {b32}},
      {"[](vorn-archive:" + b32 + ")", {b32}},
      // Not links: 15 base32 characters, upper-case hex, no arc_ prefix,
      // a label across lines, a bare bracket inside the label.
      {"[a](vorn-archive:arc_abcdefghijklm23)", {}},
      {"[a](vorn-archive:arc_" + std::string(64, 'F') + ")", {}},
      {"[a](vorn-archive:abcdefghijklmn23)", {}},
      {"[a\nb](vorn-archive:" + b32 + ")", {}},
      {"[a[b](vorn-archive:" + b32 + ")", {b32}},  // the link starts at the inner "["
      {"[a](vorn-archive:" + b32 + "x)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveReferences(c.text), c.ids) << c.text;
}

// A link to the given id turns into its label, a colon, a space and the replacement. Links to
// another id stay exactly as written, even when they stand directly between two replaced ones.
TEST(ArchiveLinksTest, Replace) {
  const std::string a = "arc_abcdefghijklmn23";
  const std::string b = "arc_" + std::string(64, '0');
  struct Case {
    std::string text;
    std::string want;
  };
  // Labels are copied with their backslashes, not unescaped. In the case with two
  // "](vorn-archive:" parts, the first "]" is escaped, so the label runs on to the second and
  // becomes "x\](vorn-archive:y". An empty label still leaves the colon in front of the path.
  const Case cases[] = {
      {"see [report.zip](vorn-archive:" + a + ") now", "see report.zip: /tmp/x now"},
      {"[one](vorn-archive:" + a + ")[two](vorn-archive:" + b + ")[three](vorn-archive:" + a + ")",
       "one: /tmp/x[two](vorn-archive:" + b + ")three: /tmp/x"},
      {R"([a\]b](vorn-archive:)" + a + ")", R"(a\]b: /tmp/x)"},
      {R"([x\](vorn-archive:y](vorn-archive:)" + a + ")", R"(x\](vorn-archive:y: /tmp/x)"},
      {"[](vorn-archive:" + a + ")", ": /tmp/x"},
      {"nothing to do", "nothing to do"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceArchiveReference(c.text, a, "/tmp/x"), c.want) << c.text;
}

TEST(JobHelpersTest, ParseQueueOrder) {
  using Ids = std::vector<std::string>;
  // One id per line, with surrounding blanks trimmed and empty lines dropped.
  EXPECT_EQ(ParseQueueOrder("\n  m1  \n\nm2"), (Ids{"m1", "m2"}));
  // Carriage returns are trimmed too. The repeated m1 is kept, so a caller that needs unique ids
  // has to check for that itself.
  EXPECT_EQ(ParseQueueOrder("m1\r\nm2\r\nm1\n"), (Ids{"m1", "m2", "m1"}));
  // Only the ends are trimmed; the space inside an id stays.
  EXPECT_EQ(ParseQueueOrder("\t a b \t"), (Ids{"a b"}));
  EXPECT_EQ(ParseQueueOrder(""), Ids{});
  EXPECT_EQ(ParseQueueOrder(" \n\n \t"), Ids{});
}

// Instructions go before the prompt. The blank line between them appears only when both are
// non-empty, so a single part is returned unchanged.
TEST(JobHelpersTest, WithInstructions) {
  EXPECT_EQ(WithInstructions("fix it", ""), "fix it");
  EXPECT_EQ(WithInstructions("", "be brief"), "be brief");
  EXPECT_EQ(WithInstructions("fix it", "be brief"), "be brief\n\nfix it");
  EXPECT_EQ(WithInstructions("", ""), "");
}

TEST(JobHelpersTest, AutoCompactThreshold) {
  // Positive limits pass through, even one as small as 1. Zero selects the default of 300000, and
  // so does -5, while -1 is singled out and gives 0.
  const std::pair<int64_t, int64_t> cases[] = {
      {-1, 0}, {0, 300000}, {-5, 300000}, {1, 1}, {120000, 120000},
  };
  for (auto [in, want] : cases) EXPECT_EQ(AutoCompactThreshold(in), want) << in;
}

// Shows which keys are written even when a record holds nothing. Adding a key here changes what
// readers receive for every record of that type.
TEST(JobRecordsTest, EmptyRecordsWriteTheirFixedKeys) {
  const std::string job =
      R"({"id":"","runner_id":"","repo":"","cli":"","prompt":"","status":"","created_by":"",)"
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(ToJSON(Job{}), job);
  EXPECT_EQ(ToJSON(JobCommand{}), R"({"kind":""})");
  EXPECT_EQ(ToJSON(JobStart{}), R"({"job":)" + job + R"(,"next_seq":0})");
  EXPECT_EQ(ToJSON(JobCommandFrame{}), R"({"job":)" + job + R"(,"command":{"kind":""},"next_seq":0})");
  EXPECT_EQ(ToJSON(QueueResult{}), R"({"request_id":"","message_id":"","action":"","outcome":""})");
  EXPECT_EQ(ToJSON(Image{}), R"({"media_type":"","data":""})");
  EXPECT_EQ(ToJSON(JobDelivery{}), R"({"kind":""})");
}

// Sets the optional fields as well, so that their keys and positions are checked along with the
// fixed ones.
TEST(JobRecordsTest, FilledRecordsKeepTableOrder) {
  // The literals must be valid RFC 3339 text, since value() is taken without a check.
  auto t = [](const char* s) { return base::ParseRFC3339(s).value(); };
  // The times cover three spellings that must survive: whole seconds, a fraction written as .5
  // without trailing zeros, and an offset of -07:00 that is not converted to UTC. The -1 token
  // limit is written as it is, without going through AutoCompactThreshold.
  Job job{.id = "job_a", .runner_id = "run_1", .repo = "web", .cli = "codex", .prompt = "p",
          .instructions = "i", .model = "m", .permission_mode = "plan", .effort = "high",
          .chrome = true, .account = "work", .auto_compact_tokens = -1, .origin = "terminal",
          .title = "T", .title_named = true, .images = 2, .status = "queued", .created_by = "u",
          .created_at = t("2025-01-02T03:04:05Z"), .updated_at = t("2025-01-02T03:04:06.5Z"),
          .last_user_at = t("2025-01-02T03:04:07-07:00"), .continues_from = "job_0",
          .worktree_mode = "fork", .worktree_base = "main",
          .delivery = JobDelivery{.kind = "open", .url = "u", .ci = "pending", .areas = {"src"}}};
  EXPECT_EQ(ToJSON(job),
            R"({"id":"job_a","runner_id":"run_1","repo":"web","cli":"codex","prompt":"p",)"
            R"("instructions":"i","model":"m","permission_mode":"plan","effort":"high","chrome":true,)"
            R"("account":"work","auto_compact_tokens":-1,"origin":"terminal","title":"T","title_named":true,)"
            R"("images":2,"status":"queued","created_by":"u","created_at":"2025-01-02T03:04:05Z",)"
            R"("updated_at":"2025-01-02T03:04:06.5Z","last_user_at":"2025-01-02T03:04:07-07:00",)"
            R"("continues_from":"job_0","worktree_mode":"fork","worktree_base":"main",)"
            R"("delivery":{"kind":"open","url":"u","ci":"pending","areas":["src"]}})");

  // archive_ids is written ahead of kind, so kind is not the first key once archives are attached.
  JobCommand command{.archive_ids = {"arc_1"}, .kind = "message", .text = "x", .message_id = "m1",
                     .issued_at = 1700000000123, .queue_request_id = "q", .target_message_id = "m0",
                     .images = {{"image/png", "AAAA"}}, .image_ids = {"i1"}, .shown_image_ids = {"i2"},
                     .after_seq = 9, .plugin = "pl", .instructions = "ins", .machine_checks = true,
                     .rewind_to = 4, .base_ahead = "merge"};
  EXPECT_EQ(ToJSON(command),
            R"({"archive_ids":["arc_1"],"kind":"message","text":"x","message_id":"m1",)"
            R"("issued_at":1700000000123,"queue_request_id":"q","target_message_id":"m0",)"
            R"("images":[{"media_type":"image/png","data":"AAAA"}],"image_ids":["i1"],)"
            R"("shown_image_ids":["i2"],"after_seq":9,"plugin":"pl","instructions":"ins",)"
            R"("machine_checks":true,"rewind_to":4,"base_ahead":"merge"})");

  // The values are given by position, so this line depends on the field order of QueueResult.
  EXPECT_EQ(ToJSON(QueueResult{"r", "m", "reorder_queue", "reordered", {"m2", "m1"}}),
            R"({"request_id":"r","message_id":"m","action":"reorder_queue","outcome":"reordered","order":["m2","m1"]})");

  // The open delivery above left the merge time and the counts unset, and their keys are missing
  // from its JSON.
  JobDelivery merged{.kind = "merged", .url = "u", .merged_at = base::Time{}, .files = 1,
                     .insertions = 2, .deletions = 3};
  // A present merge time is written even when it is the zero time.
  EXPECT_EQ(ToJSON(merged),
            R"({"kind":"merged","url":"u","merged_at":"0001-01-01T00:00:00Z","files":1,"insertions":2,"deletions":3})");
}

// Decoding has to tolerate a partial message: most job keys are absent, one key is unknown and
// delivery is null.
TEST(JobRecordsTest, StartDecodesFromTheWire) {
  auto start = base::FromJSON<JobStart>(
      R"({"job":{"id":"job_a","repo":"web","created_at":"2025-01-02T03:04:05.123456789Z",)"
      R"("delivery":null,"unknown":1},"next_seq":5,"images":[{"media_type":"image/gif","data":"AA=="}],)"
      R"("trace_id":"tr"})");
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(start.has_value()) << start.error().Message();
  EXPECT_EQ(start->job.id, "job_a");
  // All nine fraction digits are kept, down to the nanosecond.
  EXPECT_EQ(start->job.created_at.nsec, 123456789);
  // A null on the wire reads as an absent optional, not as an empty delivery.
  EXPECT_FALSE(start->job.delivery.has_value());
  EXPECT_EQ(start->next_seq, 5);
  ASSERT_EQ(start->images.size(), 1u);
  EXPECT_EQ(start->trace_id, "tr");
}

}  // namespace
}  // namespace vorn::protocol
