// Leftover conflicts read from the files themselves. A conflict git leaves in
// a file is a marker block: an opening line of '<', optionally a base line of
// '|', a separator line of '=' and a closing line of '>', in that order and
// each of the same length (seven unless the tree's attributes chose another,
// so every length from seven up counts). A lone line of '=' is content, and
// neither the tree's attributes nor git's own diff decide anything here.
//
// Reads of a job's worktree go through here too: an agent's files are read
// without following a symbolic link anywhere in their path, only when they
// are plain files, and never beyond kScanLimit bytes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace vorn::gitx {

// Bytes of one file looked at, from its start; the rest is not read.
inline constexpr int64_t kScanLimit = 64 << 20;
// Longest line looked at; a longer one is content, whatever it holds.
inline constexpr size_t kScanLine = 1 << 20;

// The marker blocks of one text, fed a line at a time, each known by a hash
// of its lines.
class MarkerBlocks {
 public:
  // A line without its "\n" (a "\r" before it is ignored).
  void Line(std::string_view line);
  // A line longer than kScanLine, never a marker.
  void LongLine();
  // The blocks found, each once.
  const std::set<uint64_t>& blocks() const { return blocks_; }
  // More blocks than are kept were found: the rest are not known.
  bool overflow() const { return overflow_; }
  // Whether the bytes fed so far reached kScanLimit: later lines are
  // ignored.
  bool full() const { return fed_ >= kScanLimit; }

 private:
  struct Open {
    bool separated = false;
    uint64_t hash = 0;
  };
  void Add(uint64_t hash);

  std::map<size_t, Open> open_;  // by marker length
  std::set<uint64_t> blocks_;
  bool overflow_ = false;
  int64_t fed_ = 0;
};

// Hands the lines of the plain file at path (relative to root, with '/'
// between its parts) to blocks. False when there is no plain file there to
// read: missing, a link anywhere on the way, a folder, a device.
bool ScanFile(const std::string& root, const std::string& path, MarkerBlocks& blocks);

// What is at path in root now, as a short text that changes with any change
// to it: "-" for nothing, "d" a folder, "l <hash>" a link, "f <size> <mtime>
// <hash>" a plain file (a rewrite with the same bytes changes it too), "o"
// anything else. Never follows a link on the way.
std::string PathState(const std::string& root, const std::string& path);

// FNV-1a over bytes, continuing from hash.
uint64_t Fnv(uint64_t hash, std::string_view bytes);
inline constexpr uint64_t kFnvStart = 14695981039346656037ull;

}  // namespace vorn::gitx
