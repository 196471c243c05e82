/*
 * Cuts an input stream into lines inside one buffer. Next searches from scanned_, hands out a view
 * into buf_ and calls Fill when no line feed is left; Fill drops the bytes before pos_ and may
 * move the buffer, which is why a view dies at the next call.
 */
#include "internal/runner/localchats/line_reader.h"

namespace vorn::localchats {
namespace {

// The read buffer's chunk.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

bool LineReader::Fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scanned_ -= pos_;
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  in_.read(buf_.data() + old, static_cast<std::streamsize>(kChunk));
  const size_t got = static_cast<size_t>(in_.gcount());
  buf_.resize(old + got);
  if (got == 0) eof_ = true;
  return got > 0;
}

bool LineReader::Next(std::string_view& line) {
  for (;;) {
    const size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      const size_t length = nl - pos_;
      // For a skipped line, skipped_ holds the chunks already dropped and length just the tail, so
      // the sum is the whole line.
      consumed_ += skipped_ + static_cast<int64_t>(length + 1);
      skipped_ = 0;
      const size_t start = pos_;
      pos_ = scanned_ = nl + 1;
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      line = std::string_view(buf_).substr(start, length);
      return true;
    }
    scanned_ = buf_.size();
    if (!skipping_ && buf_.size() - pos_ > max_line_) {
      if (long_line_ == LongLine::kStop) return false;
      skipping_ = true;
    }
    if (skipping_) {
      // Keep nothing of a line that is being passed over; its bytes count
      // once its line feed is found.
      skipped_ += static_cast<int64_t>(buf_.size() - pos_);
      pos_ = scanned_ = buf_.size();
    }
    if (!Fill()) break;
  }
  // An unfinished last line stays out of consumed_ here, so a caller resuming at that offset meets
  // it again.
  if (skipping_ || complete_only_ || pos_ >= buf_.size()) return false;
  line = std::string_view(buf_).substr(pos_);
  consumed_ += static_cast<int64_t>(line.size());
  pos_ = scanned_ = buf_.size();
  return true;
}

}  // namespace vorn::localchats
