/*
 * Checks a ZIP held in memory as a whole, then unpacks it below a Root or, without one, only
 * decompresses it. Open reads the entries twice, as stored in the central directory and as
 * libarchive reports them, and requires the two lists to match by position. Extract runs Open
 * first and then makes a fresh libarchive pass, pairing each header with the checked entry at the
 * same place. Paths on disk come from the checked stored names, not from libarchive. Bytes are
 * counted again while copying, because declared sizes need not be true.
 */
#include "internal/archives/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <wctype.h>

#include <memory>
#include <set>

#include "internal/archives/central_directory.h"
#include "internal/base/quote.h"

namespace vorn::archives {
namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

std::string ArchiveErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// libarchive reads straight from zip without copying it, so the bytes must outlive the Reader.
// Only the ZIP format is enabled; other archive types fail.
base::Result<Reader> OpenReader(std::string_view zip) {
  Reader a(archive_read_new());
  if (!a) return base::Failf("out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return base::Fail(base::Error(ArchiveErrorText(a.get())));
  }
  return a;
}

// Warnings (a name that does not convert to the current locale, say) still
// give a usable header.
int NextHeader(archive* a, archive_entry** entry) {
  int rc = archive_read_next_header(a, entry);
  // Other codes pass unchanged, so List can tell ARCHIVE_EOF from a failure.
  return rc == ARCHIVE_WARN ? ARCHIVE_OK : rc;
}

// Folder entries are stored as "dir/". Only one slash goes: "dir//" becomes "dir/", which Unsafe
// then refuses for its empty last element.
std::string_view TrimOneSlash(std::string_view name) {
  return name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
}

bool HasControl(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name.substr(i));
    // Covers the control ranges U+0000 to U+001F and U+007F to U+009F. Testing decoded characters
    // rather than bytes matters: U+00C0 is stored as C3 80, and its second byte alone would look
    // like a control.
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f)) return true;
    i += n;
  }
  return false;
}

// A stored name (less one trailing "/") that could leave the destination or
// mean different things on different systems.
bool Unsafe(std::string_view name) {
  // A backslash separates folders on Windows and a colon marks a drive or stream there, so both
  // are refused on every system.
  if (name.empty() || name.starts_with('/') || name.find_first_of("\\:") != std::string_view::npos ||
      HasControl(name)) {
    return true;
  }
  // Clean, relative and inside: no empty, "." or ".." element anywhere.
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const size_t len = slash == std::string_view::npos ? std::string_view::npos : slash - start;
    const std::string_view elem = name.substr(start, len);
    if (elem.empty() || elem == "." || elem == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// name in lower case, with Unicode case mapping where the system has it.
std::string Lower(std::string_view name) {
  // Created once and kept for the life of the process. If the locale is unavailable, only A to Z
  // are lowered below.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name.substr(i));
    // A length of 1 tells an undecodable byte from a real U+FFFD, which takes three bytes in
    // UTF-8.
    if (r == 0xfffd && n == 1) {
      out.push_back(name[i]);  // keep bytes that are not UTF-8 as they are
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      base::AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8)));
    } else {
      base::AppendRune(out, r >= 'A' && r <= 'Z' ? r + 32 : r);
    }
    i += n;
  }
  return out;
}

// What libarchive reports of one entry.
struct Listed {
  std::string name;  // may be empty when the name does not convert
  mode_t type = 0;
  int64_t size = 0;
};

base::Result<std::vector<Listed>> List(std::string_view zip) {
  auto a = OpenReader(zip);
  if (!a) return base::Fail(a.error());
  std::vector<Listed> out;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = NextHeader(a->get(), &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(e);
    // An unset size is recorded as 0, so it adds nothing to the declared total in Open; the count
    // in Extract still covers its real bytes.
    out.push_back(Listed{name != nullptr ? name : "", archive_entry_filetype(e),
                         archive_entry_size_is_set(e) ? archive_entry_size(e) : 0});
  }
  // Only ARCHIVE_EOF means that the list is complete; any other code discards it.
  if (rc != ARCHIVE_EOF) return base::Fail(base::Error(ArchiveErrorText(a->get())));
  return out;
}

// libarchive reports a stored "\" as "/" and may leave out names it cannot
// convert; otherwise its names must be the stored ones, in the same order.
bool SameEntry(std::string_view stored, std::string_view listed) {
  // With no name to compare, the entry is matched by its position alone.
  if (listed.empty()) return true;
  // Applies the same change to the stored name before comparing: stored "a\b" matches listed
  // "a/b". Open still refuses that name afterwards, as an unsafe path.
  std::string expect(TrimOneSlash(stored));
  for (char& c : expect) {
    if (c == '\\') c = '/';
  }
  return expect == TrimOneSlash(listed);
}

base::Error EntryError(std::string_view what, std::string_view name, const base::Error& cause) {
  return cause.Wrapped(std::string(what) + " " + base::GoQuote(name));
}

}  // namespace

base::Result<Checked> Open(std::string_view zip) {
  if (zip.empty() || zip.size() > kMaxZipBytes) return base::Failf("ZIP files must be nonempty and at most 10 MB");
  auto stored = ReadCentralDirectory(zip);
  if (!stored) return base::Fail(stored.error().Wrapped("could not open ZIP"));
  // Checked before libarchive goes through the entries.
  if (stored->size() > kMaxEntries) return base::Failf("ZIP contains more than {} entries", kMaxEntries);
  auto listed = List(zip);
  if (!listed) return base::Fail(listed.error().Wrapped("could not open ZIP"));
  // Needed before the loop, which indexes both lists with the same i.
  if (listed->size() != stored->size()) {
    return base::Fail(base::Error("entries do not match the central directory").Wrapped("could not open ZIP"));
  }

  Checked out;
  std::set<std::string> seen;
  int64_t declared = 0;
  for (size_t i = 0; i < stored->size(); ++i) {
    const StoredEntry& s = (*stored)[i];
    const Listed& l = (*listed)[i];
    if (!SameEntry(s.name, l.name)) {
      return base::Fail(base::Error("entries do not match the central directory").Wrapped("could not open ZIP"));
    }
    const std::string_view name = TrimOneSlash(s.name);
    if (Unsafe(name)) return base::Failf("ZIP contains an unsafe path: {}", base::GoQuote(s.name));
    const bool folder = l.type == AE_IFDIR;
    if (!folder && l.type != AE_IFREG) {
      return base::Failf("ZIP contains a link or special file: {}", base::GoQuote(s.name));
    }
    // Names differing only in case would collide on a file system that ignores case, so "A.txt"
    // and "a.txt" count as duplicates. So do "a" and "a/", since the slash is already gone.
    if (!seen.insert(Lower(name)).second) return base::Failf("ZIP contains duplicate paths: {}", base::GoQuote(s.name));
    if (s.flags & 1) return base::Failf("encrypted ZIP files are not supported");
    // Comparing with what is left avoids overflow in the sum, and declared never exceeds the
    // limit, so the remainder is not negative. With 30 of 50 MB declared, an entry of 25 MB is
    // over the 20 MB left.
    if (l.size < 0 || l.size > kMaxExpandedBytes - declared) return base::Failf("ZIP expands beyond 50 MB");
    declared += l.size;
    out.entries.push_back(Entry{std::string(name), folder, l.size});
    if (!folder) ++out.files;
  }
  if (out.files == 0) return base::Failf("ZIP contains no files");
  return out;
}

namespace {

// Copies the data of the current entry to dest (or nowhere) until its end or
// until limit bytes; returns the bytes copied.
base::Result<int64_t> CopyData(archive* a, const File* dest, int64_t limit) {
  char buf[64 * 1024];
  int64_t copied = 0;
  while (copied < limit) {
    // Capping each request keeps copied from passing limit. Reaching limit is not an error here;
    // the caller judges the total.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - copied));
    la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) return base::Fail(base::Error(ArchiveErrorText(a)));
    if (n == 0) break;
    // Without dest the data is still decompressed, so damaged entries are reported in a dry run
    // too.
    if (dest != nullptr) {
      if (auto st = dest->Write(std::string_view(buf, static_cast<size_t>(n))); !st) return base::Fail(st.error());
    }
    copied += n;
  }
  return copied;
}

// "a/b/c.txt" gives "a/b" and "c.txt" gives an empty view. Extract must skip the empty one,
// because MkdirAll refuses an empty path.
std::string_view ParentOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

}  // namespace

base::Result<int> Extract(const base::Context& ctx, std::string_view zip, const Root* dest) {
  auto checked = Open(zip);
  if (!checked) return base::Fail(checked.error());
  auto a = OpenReader(zip);
  if (!a) return base::Fail(a.error().Wrapped("could not open ZIP"));
  int64_t total = 0;
  for (const Entry& entry : checked->entries) {
    // Cancellation is noticed between entries, not in the middle of one.
    if (auto err = ctx.Err(); !err) return base::Fail(err.error());
    archive_entry* e = nullptr;
    // Even ARCHIVE_EOF is a failure here, as Open has already counted this entry.
    if (NextHeader(a->get(), &e) != ARCHIVE_OK) {
      return base::Fail(EntryError("could not read ZIP entry", entry.name, base::Error(ArchiveErrorText(a->get()))));
    }
    if (entry.folder) {
      if (dest != nullptr) {
        if (auto st = dest->MkdirAll(entry.name, 0700); !st) return base::Fail(st.error());
      }
      continue;
    }
    File file;
    if (dest != nullptr) {
      if (auto parent = ParentOf(entry.name); !parent.empty()) {
        // An archive may hold a file without listing its folders, so they are made on demand.
        if (auto st = dest->MkdirAll(parent, 0700); !st) return base::Fail(st.error());
      }
      // An existing entry of that name fails the extraction instead of being overwritten. Files
      // written before an error stay in dest.
      auto created = dest->CreateExclusive(entry.name, 0600);
      if (!created) return base::Fail(created.error());
      file = std::move(*created);
    }
    // One byte beyond the remaining budget is allowed so that going over can be seen: data ending
    // exactly at the limit passes, while one more byte makes total exceed it below. The limit
    // stays at least 1, as total never exceeds the maximum here.
    auto copied = CopyData(a->get(), dest != nullptr ? &file : nullptr, kMaxExpandedBytes + 1 - total);
    if (!copied) return base::Fail(EntryError("could not extract ZIP entry", entry.name, copied.error()));
    // Closing now reports late write errors. In a dry run file holds no descriptor and Close
    // succeeds.
    if (auto st = file.Close(); !st) {
      return base::Fail(EntryError("could not extract ZIP entry", entry.name, st.error()));
    }
    total += *copied;
    if (total > kMaxExpandedBytes) return base::Failf("ZIP expands beyond 50 MB");
  }
  return checked->files;
}

}  // namespace vorn::archives
