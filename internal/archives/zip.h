// ZIP attachments: the checks an archive must pass before anything of it is
// written, and the extraction below one folder.
//
// An archive is at most 10 MiB, holds at most 1,000 entries, only plain
// files and folders with safe, distinct (ignoring case) names and no
// encryption, and declares at most 50 MiB of content; extraction stops at
// 50 MiB actually written, whatever the entries declared. The whole archive
// is held in memory and read with libarchive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archives/root.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::archives {

inline constexpr size_t kMaxZipBytes = 10 * 1024 * 1024;
inline constexpr size_t kMaxEntries = 1000;
inline constexpr int64_t kMaxExpandedBytes = 50 * 1024 * 1024;

// One checked entry.
struct Entry {
  std::string name;  // as stored, less one trailing "/"
  bool folder = false;
  int64_t declared = 0;  // the uncompressed size it declares
};

// An archive that passed Open.
struct Checked {
  std::vector<Entry> entries;  // in directory order
  int files = 0;               // entries that are not folders
};

// Checks the whole archive without writing anything; the first failing
// rule gives the error.
base::Result<Checked> Open(std::string_view zip);

// Open, then writes every entry below dest (folders 0700, files 0600 and
// created exclusively); without dest the entries are only read and counted.
// Returns the number of files. A failure can leave files already written
// inside dest; the caller removes that folder.
base::Result<int> Extract(const base::Context& ctx, std::string_view zip, const Root* dest);

}  // namespace vorn::archives
