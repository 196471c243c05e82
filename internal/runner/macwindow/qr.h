// The QR images of the set-up window's choice cards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::macwindow {

// text as a QR code at error-correction level M: a one-bit black-on-white
// PNG at 8 pixels per module with a quiet zone of 4 modules on each side,
// so (modules + 8) * 8 pixels square. Fails for a text no QR version holds.
base::Result<std::string> QRCode(std::string_view text);

// The modules of text's QR code at level M, row by row (true is dark).
base::Result<std::vector<std::vector<bool>>> QRModules(std::string_view text);

}  // namespace vorn::macwindow
