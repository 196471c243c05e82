// Readers of git's machine output as it streams: NUL-separated fields
// (`-z` listings) and the objects `git cat-file --batch` prints. Neither
// holds more than one field or one line at a time, whatever git prints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/markers.h"

namespace vorn::gitx {

// Longest field handed over; the rest of a longer one is dropped (a path git
// prints is bounded by the file system's, far below this).
inline constexpr size_t kMaxField = 64 * 1024;

// Cuts bytes into NUL-terminated fields. A last field no NUL ended is handed
// over by Finish.
class FieldCutter {
 public:
  explicit FieldCutter(std::function<void(std::string_view)> on_field) : on_field_(std::move(on_field)) {}
  void Feed(std::string_view bytes);
  void Finish();

 private:
  std::function<void(std::string_view)> on_field_;
  std::string field_;
};

// Runs git with input on its standard input (none when nullopt) and extra
// environment entries, handing over each NUL-terminated field it prints.
base::Status EachField(const base::Context& ctx, const std::string& dir, const Args& args,
                       const std::function<void(std::string_view)>& on_field,
                       std::optional<std::string> input = std::nullopt, std::vector<std::string> env = {});

// Reads what `git cat-file --batch` prints for the names it was given, in
// their order: each blob's lines (as LineCutter cuts them) with the number
// of the name they belong to. A name git cannot find, and an object that is
// not a blob, hands over no line.
class BatchReader {
 public:
  explicit BatchReader(std::function<void(size_t object, std::string_view line)> on_line);
  void Feed(std::string_view bytes);

 private:
  enum class State { kHeader, kBody, kEnd };
  void Header();

  std::function<void(size_t, std::string_view)> on_line_;
  LineCutter cutter_;
  State state_ = State::kHeader;
  std::string header_;
  uint64_t left_ = 0;  // bytes of the object's body still to come
  bool blob_ = false;  // the object being read is a blob
  size_t object_ = 0;  // the number of the name being answered
};

}  // namespace vorn::gitx
