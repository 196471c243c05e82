/*
 * Checks the images of a message and applies the text transforms used on messages: finding and
 * replacing attachment links, splitting a queue order, prepending instructions and resolving the
 * compaction setting. Reading and replacing links share one scanner, so both agree on what counts
 * as a link. Apart from a constant table and a pattern compiled on first use, no state is kept
 * between calls.
 */
#include "internal/protocol/job.h"

#include <algorithm>
#include <array>
#include <utility>

#include <re2/re2.h>

#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::protocol {
namespace {

// Searched in both directions, so types and extensions must each stay unique. A row added here
// also makes ValidateImages accept that type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kImageTypes = {{
    {kMediaPNG, ".png"},
    {kMediaJPEG, ".jpg"},
    {kMediaGIF, ".gif"},
    {kMediaWebP, ".webp"},
}};

// A markdown link to an attachment; group 1 is the attachment id.
const RE2& ArchiveLink() {
  // The label may be empty and may hold escaped characters, but no bare bracket or line break. The
  // id needs exactly 16 characters of a-z2-7 or 64 of lower-case hex.
  static const RE2 re(
      R"(\[(?:\\.|[^\[\]\\\r\n])*\]\(vorn-archive:(arc_(?:[a-z2-7]{16}|[0-9a-f]{64}))\))");
  return re;
}

// Calls fn(whole_match, id) for every archive link of text, left to right.
template <class Fn>
void ForEachArchiveLink(std::string_view text, Fn&& fn) {
  const RE2& re = ArchiveLink();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    // The groups point into text itself, which lets callers turn whole.data() into an offset by
    // subtraction.
    std::string_view whole(groups[0].data(), groups[0].size());
    std::string_view id(groups[1].data(), groups[1].size());
    fn(whole, id);
    // A link is never empty, so this always moves forward.
    pos = static_cast<size_t>(whole.data() - text.data()) + whole.size();
  }
}

}  // namespace

std::string_view ImageExtension(std::string_view media_type) {
  for (const auto& [type, ext] : kImageTypes) {
    if (type == media_type) return ext;
  }
  return {};
}

std::string_view ImageMediaType(std::string_view extension) {
  // The match is exact: ".jpg" is found, while ".jpeg" and ".PNG" give an empty result.
  for (const auto& [type, ext] : kImageTypes) {
    if (ext == extension) return type;
  }
  return {};
}

base::Status ValidateImages(std::span<const Image> images) {
  if (images.size() > kMaxImagesPerMessage) {
    return base::Failf("at most {} images per message", kMaxImagesPerMessage);
  }
  for (size_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    const size_t n = i + 1;
    const bool sealed = image.media_type == kEncryptedMediaType;
    // The sealed type has no extension in the table, so it must be let through before this lookup.
    if (!sealed && ImageExtension(image.media_type).empty()) {
      return base::Failf("image {}: {} is not a supported image type", n,
                         base::GoQuote(image.media_type));
    }
    // The size is judged from the text length alone, before decoding; the
    // allowance of 2 covers the padding the estimate counts.
    const int64_t limit = sealed ? kMaxSealedImageBytes : kMaxImageBytes;
    // For the 3145728-byte limit, 4194304 characters estimate to exactly the limit and pass. One
    // more group of four gives 3145731, above limit + 2, and fails.
    const int64_t estimated = static_cast<int64_t>(image.data.size() / 4) * 3;
    if (estimated > limit + 2) {
      return base::Failf("image {} is larger than {} MB", n, kMaxImageBytes / (1024 * 1024));
    }
    if (!base::Base64Decode(image.data)) {
      return base::Failf("image {} is not valid base64", n);
    }
  }
  return base::Ok();
}

std::vector<std::string> ArchiveReferences(std::string_view text) {
  std::vector<std::string> ids;
  ForEachArchiveLink(text, [&](std::string_view, std::string_view id) {
    if (std::ranges::find(ids, id) == ids.end()) ids.emplace_back(id);
  });
  return ids;
}

std::string ReplaceArchiveReference(std::string_view text, std::string_view id,
                                    std::string_view replacement) {
  std::string out;
  size_t copied = 0;
  ForEachArchiveLink(text, [&](std::string_view whole, std::string_view link_id) {
    // Returning without moving copied leaves this link in the stretch that the next append copies
    // unchanged.
    if (link_id != id) return;
    const size_t start = static_cast<size_t>(whole.data() - text.data());
    out.append(text.substr(copied, start - copied));
    // The link ends with "](vorn-archive:" + id + ")"; the label is what lies
    // between the opening "[" and that tail. Taking it from the end keeps an
    // escaped "\](" inside the label intact.
    const size_t tail = 2 + kArchiveScheme.size() + link_id.size() + 1;
    // With a 20-character id the tail is 2 + 13 + 20 + 1 = 36, so a 38-character link leaves a
    // one-character label.
    out.append(whole.substr(1, whole.size() - 1 - tail));
    out.append(": ");
    out.append(replacement);
    copied = start + whole.size();
  });
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string> ParseQueueOrder(std::string_view text) {
  std::vector<std::string> ids;
  while (true) {
    const size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest, so a last line with no line
    // end is still read.
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (!line.empty()) ids.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return ids;
}

std::string WithInstructions(std::string_view text, std::string_view instructions) {
  // Handling either empty side first avoids a stray blank line.
  if (instructions.empty()) return std::string(text);
  if (text.empty()) return std::string(instructions);
  std::string out(instructions);
  out.append("\n\n");
  out.append(text);
  return out;
}

int64_t AutoCompactThreshold(int64_t auto_compact_tokens) {
  // Must precede the next test, which would otherwise turn -1 into the default.
  if (auto_compact_tokens == -1) return 0;
  if (auto_compact_tokens < 1) return kDefaultAutoCompactTokens;
  return auto_compact_tokens;
}

}  // namespace vorn::protocol
