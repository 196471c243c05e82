#include "internal/archives/central_directory.h"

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

uint64_t Le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

base::Error Bad(std::string_view what) { return base::Errorf("zip: not a valid zip file ({})", what); }

}  // namespace

base::Result<std::vector<StoredEntry>> ReadCentralDirectory(std::string_view zip) {
  if (zip.size() < kEndBytes) return base::Fail(Bad("too short"));
  // The end record is followed only by its comment (at most 65,535 bytes).
  size_t end = std::string_view::npos;
  const size_t lowest = zip.size() > kEndBytes + 65535 ? zip.size() - kEndBytes - 65535 : 0;
  for (size_t at = zip.size() - kEndBytes + 1; at-- > lowest;) {
    if (zip.substr(at, 4) == kEndSig && Le(zip, at + 20, 2) <= zip.size() - at - kEndBytes) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return base::Fail(Bad("no end of central directory"));
  uint64_t count = Le(zip, end + 10, 2);
  uint64_t offset = Le(zip, end + 16, 4);
  if (count == 0xffff || offset == 0xffffffff) {
    if (end < kEnd64LocatorBytes || zip.substr(end - kEnd64LocatorBytes, 4) != kEnd64LocatorSig) {
      return base::Fail(Bad("no ZIP64 locator"));
    }
    const uint64_t at64 = Le(zip, end - kEnd64LocatorBytes + 8, 8);
    if (at64 > zip.size() - kEnd64Bytes || zip.substr(at64, 4) != kEnd64Sig) {
      return base::Fail(Bad("no ZIP64 end of central directory"));
    }
    count = Le(zip, at64 + 32, 8);
    offset = Le(zip, at64 + 48, 8);
  }
  std::vector<StoredEntry> out;
  size_t at = offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (at > zip.size() || zip.size() - at < kEntryBytes || zip.substr(at, 4) != kEntrySig) {
      return base::Fail(Bad("truncated central directory"));
    }
    const size_t name_len = Le(zip, at + 28, 2);
    const size_t extra_len = Le(zip, at + 30, 2);
    const size_t comment_len = Le(zip, at + 32, 2);
    const size_t total = kEntryBytes + name_len + extra_len + comment_len;
    if (zip.size() - at < total) return base::Fail(Bad("truncated central directory"));
    out.push_back(StoredEntry{std::string(zip.substr(at + kEntryBytes, name_len)),
                              static_cast<uint16_t>(Le(zip, at + 8, 2))});
    at += total;
  }
  return out;
}

}  // namespace vorn::archives
