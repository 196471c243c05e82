/*
 * Turns a text into the dark and light modules of a QR code, and these into a one-bit PNG.
 * QRModules runs the encoder and converts its exceptions into failed results, which QRCode passes
 * on to its caller.
 */
#include "internal/runner/macwindow/qr.h"

#include <qrcodegen/qrcodegen.hpp>

#include "internal/runner/macwindow/png.h"

namespace vorn::macwindow {
namespace {

constexpr int kScale = 8;
constexpr int kQuiet = 4;

}  // namespace

base::Result<std::vector<std::vector<bool>>> QRModules(std::string_view text) {
  // Versions 1 to 40 admit all sizes, and mask -1 leaves the choice of mask to the library.
  try {
    // Level M exactly: the library would otherwise raise the level when the
    // code's size allows.
    const auto qr = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(std::string(text).c_str()),
                                                      qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    std::vector<std::vector<bool>> modules(qr.getSize(), std::vector<bool>(qr.getSize()));
    for (int y = 0; y < qr.getSize(); ++y)
      for (int x = 0; x < qr.getSize(); ++x) modules[y][x] = qr.getModule(x, y);
    return modules;
  } catch (const qrcodegen::data_too_long& e) {
    return base::Failf("encode QR code: {}", e.what());
  } catch (const std::exception& e) {
    return base::Failf("encode QR code: {}", e.what());
  }
}

base::Result<std::string> QRCode(std::string_view text) {
  VORN_ASSIGN_OR_RETURN(const auto modules, QRModules(text));
  const int n = static_cast<int>(modules.size());
  // A code of 21 modules gives (21 + 8) * 8 = 232 pixels.
  const int side = (n + 2 * kQuiet) * kScale;
  PNGImage image{.width = side, .height = side, .bit_depth = 1, .color_type = 0};
  const int row_bytes = (side + 7) / 8;
  for (int py = 0; py < side; ++py) {
    std::string row(row_bytes, '\xff');  // white
    // Negative in the quiet zone above the code (rows 0 to 31 give -4 to -1) and n or more below
    // it; the test in the inner loop leaves both white.
    const int my = py / kScale - kQuiet;
    for (int px = 0; px < side; ++px) {
      const int mx = px / kScale - kQuiet;
      if (my >= 0 && my < n && mx >= 0 && mx < n && modules[my][mx]) {
        // A set bit is white and the leftmost pixel is the highest bit, so a dark pixel clears its
        // bit: px 10 clears 0x20 in byte 1.
        row[px / 8] = static_cast<char>(static_cast<unsigned char>(row[px / 8]) & ~(0x80 >> (px % 8)));
      }
    }
    image.rows.push_back(std::move(row));
  }
  return EncodePNG(image);
}

}  // namespace vorn::macwindow
