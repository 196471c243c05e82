// A small PNG writer: greyscale or RGB rows, compressed with zlib, with
// optional UTF-8 text chunks.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn::macwindow {

struct PNGImage {
  int width = 0;
  int height = 0;
  int bit_depth = 8;   // 1 or 8
  int color_type = 2;  // 0 greyscale, 2 RGB
  // One packed scanline per row, without the filter byte.
  std::vector<std::string> rows;
  // (keyword, UTF-8 text) pairs written as uncompressed iTXt chunks.
  std::vector<std::pair<std::string, std::string>> texts;
};

std::string EncodePNG(const PNGImage& image);

// The text of the first iTXt chunk named keyword in png, "" when none.
std::string PNGText(const std::string& png, const std::string& keyword);

}  // namespace vorn::macwindow
