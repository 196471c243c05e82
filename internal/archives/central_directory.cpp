#include "internal/archives/central_directory.h"

#include <optional>

namespace vorn::archives {
namespace {

constexpr std::string_view kEndSig = "PK\x05\x06";
constexpr std::string_view kEnd64LocatorSig = "PK\x06\x07";
constexpr std::string_view kEnd64Sig = "PK\x06\x06";
constexpr std::string_view kEntrySig = "PK\x01\x02";
constexpr size_t kEndBytes = 22;
constexpr size_t kEnd64LocatorBytes = 20;
constexpr size_t kEnd64Bytes = 56;
constexpr size_t kEntryBytes = 46;

// The n-byte little-endian number at `at`; nothing when the bytes run past
// the end. Every field the reader takes goes through here or Slice, so no
// offset an archive declares can read outside it.
std::optional<uint64_t> Le(std::string_view b, uint64_t at, size_t n) {
  if (at > b.size() || b.size() - at < n) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The n bytes at `at`, or nothing when they run past the end.
std::optional<std::string_view> Slice(std::string_view b, uint64_t at, uint64_t n) {
  if (at > b.size() || b.size() - at < n) return std::nullopt;
  return b.substr(at, n);
}

bool HasSig(std::string_view b, uint64_t at, std::string_view sig) { return Slice(b, at, sig.size()) == sig; }

base::Error Bad(std::string_view what) { return base::Errorf("zip: not a valid zip file ({})", what); }

}  // namespace

base::Result<std::vector<StoredEntry>> ReadCentralDirectory(std::string_view zip) {
  if (zip.size() < kEndBytes) return base::Fail(Bad("too short"));
  // The end record is followed only by its comment (at most 65,535 bytes).
  size_t end = std::string_view::npos;
  const size_t lowest = zip.size() > kEndBytes + 65535 ? zip.size() - kEndBytes - 65535 : 0;
  for (size_t at = zip.size() - kEndBytes + 1; at-- > lowest;) {
    const auto comment = Le(zip, at + 20, 2);
    if (HasSig(zip, at, kEndSig) && comment && *comment <= zip.size() - at - kEndBytes) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return base::Fail(Bad("no end of central directory"));
  std::optional<uint64_t> count = Le(zip, end + 10, 2);
  std::optional<uint64_t> offset = Le(zip, end + 16, 4);
  if (!count || !offset) return base::Fail(Bad("truncated end of central directory"));
  if (*count == 0xffff || *offset == 0xffffffff) {
    if (end < kEnd64LocatorBytes || !HasSig(zip, end - kEnd64LocatorBytes, kEnd64LocatorSig)) {
      return base::Fail(Bad("no ZIP64 locator"));
    }
    const std::optional<uint64_t> at64 = Le(zip, end - kEnd64LocatorBytes + 8, 8);
    if (!at64 || !Slice(zip, *at64, kEnd64Bytes) || !HasSig(zip, *at64, kEnd64Sig)) {
      return base::Fail(Bad("no ZIP64 end of central directory"));
    }
    count = Le(zip, *at64 + 32, 8);
    offset = Le(zip, *at64 + 48, 8);
    if (!count || !offset) return base::Fail(Bad("no ZIP64 end of central directory"));
  }
  std::vector<StoredEntry> out;
  uint64_t at = *offset;
  // Each entry takes at least kEntryBytes, so a count the bytes cannot hold
  // ends at the first entry past the end.
  for (uint64_t i = 0; i < *count; ++i) {
    if (!Slice(zip, at, kEntryBytes) || !HasSig(zip, at, kEntrySig)) {
      return base::Fail(Bad("truncated central directory"));
    }
    const uint64_t name_len = *Le(zip, at + 28, 2);
    const uint64_t extra_len = *Le(zip, at + 30, 2);
    const uint64_t comment_len = *Le(zip, at + 32, 2);
    const uint64_t total = kEntryBytes + name_len + extra_len + comment_len;
    const std::optional<std::string_view> name = Slice(zip, at + kEntryBytes, name_len);
    if (!name || !Slice(zip, at, total)) return base::Fail(Bad("truncated central directory"));
    out.push_back(StoredEntry{std::string(*name), static_cast<uint16_t>(*Le(zip, at + 8, 2))});
    at += total;
  }
  return out;
}

}  // namespace vorn::archives
