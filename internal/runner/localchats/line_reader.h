// Line-by-line reading of transcripts, whose lines can be very long (a pasted
// picture is one line), through one growing buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace vorn::localchats {

// The longest transcript line read whole.
inline constexpr size_t kMaxTranscriptLine = 32 << 20;

// What LineReader does with a line longer than its limit.
enum class LongLine {
  kStop,  // ends the reading there
  kSkip,  // passes over it (its bytes still count as consumed)
};

// Hands out lines without their line feed. With complete_only, a last line
// without its line feed is not handed out (it is read again once complete).
class LineReader {
 public:
  LineReader(std::istream& in, size_t max_line, LongLine long_line = LongLine::kStop, bool complete_only = false)
      : in_(in), max_line_(max_line), long_line_(long_line), complete_only_(complete_only) {}

  // The next line; the view lives until the next call. false at the end.
  bool Next(std::string_view& line);
  // Bytes of the lines handed out or skipped, line feeds included.
  int64_t consumed() const { return consumed_; }

 private:
  // Reads one more chunk; false at the end of input.
  bool Fill();

  std::istream& in_;
  size_t max_line_;
  LongLine long_line_;
  bool complete_only_;
  std::string buf_;
  size_t pos_ = 0;        // start of the current line in buf_
  size_t scanned_ = 0;    // buf_ before this holds no line feed after pos_
  bool skipping_ = false;
  int64_t consumed_ = 0;
  int64_t skipped_ = 0;  // bytes of the line being passed over
  bool eof_ = false;
};

}  // namespace vorn::localchats
