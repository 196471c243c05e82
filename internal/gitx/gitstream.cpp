/*
 * Streaming cutters for git's output, which arrives in chunks split at any byte, so unfinished
 * fields, headers and body counts stay in members between Feed calls. EachField runs git and
 * passes its output through a FieldCutter to the callback. BatchReader cycles from header to body
 * to closing newline, sending blob bodies through its line cutter and skipping other bodies by
 * their size.
 */
#include "internal/gitx/gitstream.h"

#include <charconv>

namespace vorn::gitx {

void FieldCutter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\0');
    const std::string_view part = bytes.substr(0, end);
    // Once field_ holds kMaxField bytes the count is 0: the excess is dropped while the search for
    // the NUL goes on.
    field_.append(part.substr(0, kMaxField - std::min(kMaxField, field_.size())));
    if (end == std::string_view::npos) return;
    on_field_(field_);
    field_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void FieldCutter::Finish() {
  if (!field_.empty()) on_field_(field_);
  field_.clear();
}

base::Status EachField(const base::Context& ctx, const std::string& dir, const Args& args,
                       const std::function<void(std::string_view)>& on_field, std::optional<std::string> input,
                       std::vector<std::string> env) {
  FieldCutter cutter(on_field);
  // A failed run returns before Finish, so a cut-off last field is not handed over, though earlier
  // ones already were.
  VORN_RETURN_IF_ERROR(RunLines(ctx, dir, args,
                                Lines{.on_data = [&](std::string_view bytes) { cutter.Feed(bytes); },
                                      .input = std::move(input),
                                      .env = std::move(env)}));
  cutter.Finish();
  return base::Ok();
}

BatchReader::BatchReader(std::function<void(size_t, std::string_view)> on_line)
    : on_line_(std::move(on_line)), cutter_([this](std::string_view line) { on_line_(object_, line); }, nullptr) {}

void BatchReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kHeader: {
        const size_t nl = bytes.find('\n');
        header_.append(bytes.substr(0, nl).substr(0, kMaxField - std::min(kMaxField, header_.size())));
        if (nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        Header();
        break;
      }
      case State::kBody: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
        if (blob_) cutter_.Feed(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) {
          // Must come before object_ goes up, as the cutter's callback reads it when a line is
          // handed over.
          if (blob_) cutter_.Finish();
          state_ = State::kEnd;
        }
        break;
      }
      case State::kEnd:
        // The newline git prints after each object's body.
        bytes.remove_prefix(1);
        state_ = State::kHeader;
        ++object_;
        break;
    }
  }
}

// "<oid> <type> <size>" for an object found; "<name> missing" (or
// "ambiguous", ...) for one that was not, with no body after it.
void BatchReader::Header() {
  const std::string header = std::move(header_);
  header_.clear();
  const size_t last = header.rfind(' ');
  const size_t type = last == std::string::npos || last == 0 ? std::string::npos : header.rfind(' ', last - 1);
  uint64_t size = 0;
  const char* begin = header.data() + last + 1;
  const char* end = header.data() + header.size();
  // "ab12 blob 5" gives size 5; in "a b missing" the last word is no number, so the name is
  // counted and the next header awaited.
  if (type == std::string::npos || std::from_chars(begin, end, size).ptr != end || begin == end) {
    ++object_;
    return;
  }
  blob_ = std::string_view(header).substr(type + 1, last - type - 1) == "blob";
  left_ = size;
  // An empty body still has its newline to skip.
  state_ = size == 0 ? State::kEnd : State::kBody;
}

}  // namespace vorn::gitx
