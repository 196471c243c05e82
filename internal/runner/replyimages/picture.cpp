/*
 * Loads a picture file into an event payload, sending it unchanged when it is small enough and as
 * a smaller JPEG otherwise. Read checks the file and its content type, then hands large pictures
 * to Shrink. Shrink decodes once onto white, then scales and encodes in a loop, using each encoded
 * size to choose the next dimensions until the result fits or a side becomes too small.
 */
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/runner/replyimages/replyimages.h"

namespace vorn::replyimages {
namespace {

// An opaque RGB picture, three bytes a pixel, rows without padding.
struct Picture {
  Size size;
  std::vector<unsigned char> rgb;
};

bool Accepted(std::string_view type) {
  return type == protocol::kMediaPNG || type == protocol::kMediaJPEG || type == protocol::kMediaGIF ||
         type == protocol::kMediaWebP;
}

int Round(double v) { return static_cast<int>(std::lround(v)); }

// The decoded picture drawn over opaque white (ordinary alpha compositing).
std::optional<Picture> DecodeOnWhite(std::string_view bytes) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> rgba(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                            &channels, 4),
      stbi_image_free);
  if (!rgba || w <= 0 || h <= 0) return std::nullopt;
  Picture p{{w, h}, std::vector<unsigned char>(static_cast<size_t>(w) * h * 3)};
  const unsigned char* src = rgba.get();
  for (size_t i = 0, n = static_cast<size_t>(w) * h; i < n; ++i) {
    unsigned alpha = src[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      // Adding 127 rounds to the nearest value. Alpha 0 gives 255 whatever the colour, alpha 255
      // keeps the colour, and black at alpha 128 gives (255 * 127 + 127) / 255 = 127.
      p.rgb[i * 3 + c] = static_cast<unsigned char>((src[i * 4 + c] * alpha + 255 * (255 - alpha) + 127) / 255);
    }
  }
  return p;
}

// The picture scaled down to size with a box filter; never enlarged.
base::Result<Picture> ScaleDown(const Picture& src, Size size) {
  if (size.width >= src.size.width && size.height >= src.size.height) return src;
  Picture out{size, std::vector<unsigned char>(static_cast<size_t>(size.width) * size.height * 3)};
  int ok = stbir_resize_uint8_generic(src.rgb.data(), src.size.width, src.size.height, 0, out.rgb.data(), size.width,
                                      size.height, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                      STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return base::Failf("could not scale the picture");
  return out;
}

// The writer hands over its output in pieces, so the callback appends to the string passed as its
// context.
base::Result<std::string> EncodeJPEG(const Picture& p) {
  std::string out;
  auto append = [](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); };
  if (!stbi_write_jpg_to_func(append, &out, p.size.width, p.size.height, 3, p.rgb.data(), kJPEGQuality)) {
    return base::Failf("could not encode the picture as JPEG");
  }
  return out;
}

}  // namespace

Size FitWithin(Size size, int longest) {
  int longer = std::max(size.width, size.height);
  if (longer <= longest) return size;
  double f = static_cast<double>(longest) / longer;
  return {Round(size.width * f), Round(size.height * f)};
}

// Encoded bytes grow roughly with the area, so each side shrinks by the square root of the ratio,
// and 0.9 leaves a margin. For 1000 x 500 at 400 bytes with a limit of 100, f = 0.9 * 0.5 = 0.45,
// giving 450 x 225. encoded must not be zero.
Size NextSize(Size size, size_t encoded, size_t limit) {
  double f = 0.9 * std::sqrt(static_cast<double>(limit) / static_cast<double>(encoded));
  return {Round(size.width * f), Round(size.height * f)};
}

base::Result<std::string> Shrink(std::string_view bytes, size_t limit) {
  std::optional<Picture> full = DecodeOnWhite(bytes);
  if (!full) return base::Failf("too large to show and could not be shrunk (save it as PNG or JPEG)");
  Size size = FitWithin(full->size, kFirstLongestSide);
  // The loop ends because a retry happens only when the JPEG is over the limit, which keeps the
  // factor below 0.9. A picture with a side under kSmallestSide from the start gets the error
  // below without a try.
  while (size.width >= kSmallestSide && size.height >= kSmallestSide) {
    // Every try scales the full picture afresh, never an earlier result.
    VORN_ASSIGN_OR_RETURN(Picture scaled, ScaleDown(*full, size));
    VORN_ASSIGN_OR_RETURN(std::string jpeg, EncodeJPEG(scaled));
    if (jpeg.size() <= limit) return jpeg;
    size = NextSize(size, jpeg.size(), limit);
  }
  return base::Failf("too large to show even when shrunk");
}

base::Result<protocol::ImagePayload> Read(const std::string& file, const std::string& caption,
                                          const std::string& reference) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return base::Failf("file not found");
  if (!S_ISREG(st.st_mode)) return base::Failf("not a file");
  // The size is checked before reading, so a huge file is not loaded into memory; exactly
  // kMaxFileBytes still passes.
  if (st.st_size > kMaxFileBytes) return base::Failf("larger than {} MB", kMaxFileBytes / (1024 * 1024));
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(file));
  // The type comes from the content, so a text file named .png is refused.
  std::string type = DetectContentType(bytes);
  if (!Accepted(type)) return base::Failf("not a PNG, JPEG, GIF or WebP picture ({})", type);
  if (bytes.size() > kMaxSentBytes) {
    VORN_ASSIGN_OR_RETURN(bytes, Shrink(bytes, kMaxSentBytes));
    // Shrink returns JPEG whatever came in, so the detected type no longer applies.
    type = protocol::kMediaJPEG;
  }
  protocol::ImagePayload payload;
  payload.media_type = type;
  payload.data = base::Base64Encode(bytes);
  payload.path = reference;
  payload.caption = caption;
  return payload;
}

}  // namespace vorn::replyimages
