// Conflict-marker lines, and the reads of a job's worktree files that look
// for them. A marker line is what git writes around a conflict: a run of
// exactly the path's marker size (seven unless `conflict-marker-size` says
// otherwise) of '<', '|' or '>' ending the line or followed by a blank, or
// such a run of '=' alone on its line. Whether one is a leftover is the
// caller's to judge (conflicts.h): a line like it is content anywhere else.
//
// An agent's files are read without following a symbolic link anywhere in
// their path, only when they are plain files, and never beyond kScanLimit
// bytes; a line is handed over only up to kScanLine bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::gitx {

// Bytes of one file looked at, from its start; the rest is not read.
inline constexpr int64_t kScanLimit = 64 << 20;
// Longest line looked at; a longer one is content, whatever it holds.
inline constexpr size_t kScanLine = 1 << 20;
// The marker size git uses when the attributes choose none.
inline constexpr size_t kDefaultMarkerSize = 7;

// Whether line (without its "\n") is a marker line of size.
bool IsMarkerLine(std::string_view line, size_t size);
// The length of the run line starts with when the line could be a marker
// line of that size (see IsMarkerLine); 0 when it could be of none.
size_t MarkerRun(std::string_view line);

// Cuts a stream of bytes into lines, each handed over without its "\n" and
// without a "\r" before it; a line longer than kScanLine is never held:
// on_long is told of it instead.
class LineCutter {
 public:
  LineCutter(std::function<void(std::string_view)> on_line, std::function<void()> on_long)
      : on_line_(std::move(on_line)), on_long_(std::move(on_long)) {}
  void Feed(std::string_view bytes);
  // Hands over a last line that no "\n" ended.
  void Finish();

 private:
  void End();

  std::function<void(std::string_view)> on_line_;
  std::function<void()> on_long_;
  std::string line_;
  bool long_ = false;  // the line being cut is past kScanLine
};

// How a read of a worktree file went.
enum class FileRead {
  kNone,   // no plain file there: missing, a link on the way, a folder, a device
  kWhole,  // read to its end
  kCut,    // longer than kScanLimit: the rest was not read
};

// Hands each line of the plain file at path (relative to root, with '/'
// between its parts) to on_line, as LineCutter cuts them (long lines are
// skipped).
FileRead EachFileLine(const std::string& root, const std::string& path,
                      const std::function<void(std::string_view)>& on_line);

// What is at path in root now, as a short text that changes with any change
// to it: "-" for nothing, "d" a folder, "l <hash>" a link, "f <size> <mtime>
// <hash>" a plain file (a rewrite with the same bytes changes it too), "o"
// anything else. Never follows a link on the way.
std::string PathState(const std::string& root, const std::string& path);

// FNV-1a over bytes, continuing from hash.
uint64_t Fnv(uint64_t hash, std::string_view bytes);
inline constexpr uint64_t kFnvStart = 14695981039346656037ull;

}  // namespace vorn::gitx
