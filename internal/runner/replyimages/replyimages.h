// Pictures named in an agent's reply, found on this machine and sent to the
// console as "image" events: markdown pictures and backticked file names,
// looked up only inside the job's worktree, the user's home folder and the
// temporary folders (links resolved first), read up to 20 MiB, and shrunk to
// a JPEG on white when over 360 KiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/events.h"

namespace vorn::replyimages {

inline constexpr int64_t kMaxFileBytes = 20 * 1024 * 1024;
inline constexpr size_t kMaxSentBytes = 360 * 1024;
inline constexpr int kFirstLongestSide = 1600;
inline constexpr int kJPEGQuality = 82;
inline constexpr int kSmallestSide = 64;

inline constexpr std::string_view kOutside = "outside this job's worktree, your home folder and the temporary folders";

// One picture a reply names.
struct Reference {
  std::string caption;
  std::string path;  // exactly as written
  bool operator==(const Reference&) const = default;
};

// Markdown pictures in text order, then backticked picture file names in text
// order; each path once, web and inline pictures left out.
std::vector<Reference> References(std::string_view text);

// A web address or an inline ("data:") picture.
bool IsRemote(std::string_view path);

// Where pictures may be read from.
struct Places {
  std::string worktree;
  std::string home;                // empty when unknown
  std::vector<std::string> extra;  // TMPDIR (else /tmp), then /tmp
};
Places MachinePlaces(const std::string& worktree);

// The resolved file a reference names, or why it cannot be shown.
base::Result<std::string> Locate(const Places& places, std::string_view path);

// Whether the resolved path lies inside folder (the folder itself counts).
bool Within(const std::string& folder, const std::string& path);

// The event payload of a located file; shrunk to a JPEG when over 360 KiB.
base::Result<protocol::ImagePayload> Read(const std::string& file, const std::string& caption,
                                          const std::string& reference);

// The media type of the content by the WHATWG sniffing rules (first 512
// bytes), such as "image/png" or "text/plain; charset=utf-8".
std::string DetectContentType(std::string_view bytes);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Both sides scaled so the longer is at most longest (rounded, halves away
// from zero); unchanged when it already fits.
Size FitWithin(Size size, int longest);
// The next try when an encoding came out at encoded bytes over limit.
Size NextSize(Size size, size_t encoded, size_t limit);

// JPEG bytes of at most limit, transparent parts white, the longer side at
// most 1600 pixels, made smaller until they fit.
base::Result<std::string> Shrink(std::string_view bytes, size_t limit);

}  // namespace vorn::replyimages
