#include "internal/protocol/envelope.h"

#include <algorithm>
#include <array>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace vorn::protocol {
namespace {

}  // namespace

bool IsMachineControlFrame(std::string_view frame) {
  static constexpr std::array kControls = {
      kFrameLoadClose,      kFrameSetupInput,      kFrameSetupRequest,        kFrameRepoRequest,
      kFramePreviewRequest, kFramePreviewConnect, kFrameProjectSecretGitHub,
  };
  return std::ranges::find(kControls, frame) != kControls.end();
}

base::Result<std::string> EncodeRaw(std::string_view frame, std::string data) {
  // A raw member holding broken JSON would make a message the relay cannot
  // read; refuse it here rather than send it.
  auto parsed = base::ParseJSON(data);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "encode {}", frame));
  if (parsed->Raw().size() != base::TrimSpace(data).size()) {
    return base::Fail(base::Errorf("encode {}: text after the JSON value", frame));
  }
  Envelope envelope{std::string(frame), base::RawJSON{std::move(data)}};
  return base::ToJSON(envelope);
}

base::Result<Envelope> Decode(std::string_view message) {
  // JSON null would decode as an empty envelope; only an object is one.
  const std::string_view text = base::TrimSpace(message);
  if (!text.empty() && !text.starts_with('{')) {
    return base::Fail(base::Errorf("decode envelope: message is not a JSON object"));
  }
  auto envelope = base::FromJSON<Envelope>(text);
  if (!envelope) return base::Fail(base::Wrap(envelope.error(), "decode envelope"));
  return envelope;
}

namespace internal {
base::Error DataError(std::string_view frame, const base::Error& cause) {
  return base::Wrap(cause, "decode {} data", frame);
}
}  // namespace internal

}  // namespace vorn::protocol
