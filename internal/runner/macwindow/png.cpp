/*
 * Writes PNG files chunk by chunk, with zlib doing the compression and checksums, and reads back a
 * text stored in one. EncodePNG puts the texts before the image data and sends each chunk through
 * Chunk. PNGText follows the chunk lengths from the start of the file and does not verify
 * checksums.
 */
#include "internal/runner/macwindow/png.h"

#include <zlib.h>

#include <cstdint>

namespace vorn::macwindow {
namespace {

// Most significant byte first, the order PNG uses for its integers.
void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The caller makes sure four bytes exist at this offset. The uint8_t step stops bytes above 0x7f
// from sign-extending into the higher ones.
uint32_t GetU32(const std::string& in, size_t at) {
  return (uint32_t(uint8_t(in[at])) << 24) | (uint32_t(uint8_t(in[at + 1])) << 16) |
         (uint32_t(uint8_t(in[at + 2])) << 8) | uint32_t(uint8_t(in[at + 3]));
}

void Chunk(std::string& out, const char type[5], const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  // The checksum covers the type and the data but not the length, so those two are joined first.
  std::string body(type, 4);
  body += data;
  out += body;
  PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

std::string Deflate(const std::string& raw) {
  // Goes in as the buffer's capacity and comes out as the compressed length, which the resize
  // below relies on.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  // compress2 only fails for a too small buffer or out of memory; the
  // buffer is compressBound's size.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
            Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

}  // namespace

std::string EncodePNG(const PNGImage& image) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32(header, static_cast<uint32_t>(image.width));
  PutU32(header, static_cast<uint32_t>(image.height));
  header += static_cast<char>(image.bit_depth);
  header += static_cast<char>(image.color_type);
  header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
  Chunk(out, "IHDR", header);
  for (const auto& [keyword, text] : image.texts) {
    // keyword, NUL, not compressed, method 0, no language, no translated keyword
    Chunk(out, "iTXt", keyword + std::string("\0\0\0\0\0", 5) + text);
  }
  std::string raw;
  for (const std::string& row : image.rows) {
    raw += '\0';  // filter: none
    raw += row;
  }
  Chunk(out, "IDAT", Deflate(raw));
  Chunk(out, "IEND", "");
  return out;
}

std::string PNGText(const std::string& png, const std::string& keyword) {
  // Starts after the 8-byte signature. A chunk adds 12 bytes to its data: length, type and
  // checksum, 4 each.
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t len = GetU32(png, at);
    // The loop condition keeps this subtraction from wrapping; comparing this way also avoids
    // overflow with a huge length.
    if (len > png.size() - at - 12) return "";
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, len);
    if (type == "iTXt" && data.size() >= keyword.size() + 5 && data.compare(0, keyword.size(), keyword) == 0 &&
        data[keyword.size()] == '\0') {
      // Skip the flags and the two empty, NUL-ended texts after the keyword.
      size_t p = keyword.size() + 3;
      // For the keyword "screen" p starts at 9, passes the NULs at 9 and 10 and stops at 11, where
      // the text begins.
      for (int nul = 0; nul < 2 && p < data.size(); ++p)
        if (data[p] == '\0') ++nul;
      return data.substr(p);
    }
    at += 12 + len;
  }
  return "";
}

}  // namespace vorn::macwindow
