// Arbitrary bytes through the envelope and every record the relay sends:
// nothing may crash, and whatever decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/job.h"
#include "internal/protocol/setup.h"

namespace {

using namespace vorn::protocol;

template <class T>
void Try(const Envelope& envelope) {
  auto value = DecodeData<T>(envelope);
  if (!value) return;
  auto again = Encode(envelope.type, *value);
  if (!again) __builtin_trap();  // a decoded record always encodes
  auto back = Decode(*again);
  if (!back) __builtin_trap();
}

template <class T>
void TryRecord(std::string_view bytes) {
  auto value = vorn::base::FromJSON<T>(bytes);
  if (value) (void)vorn::base::ToJSON(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto envelope = Decode(bytes)) {
    Try<EventAck>(*envelope);
    Try<PrivateControl>(*envelope);
    Try<GitHubSecretPublication>(*envelope);
    Try<AgentUpdates>(*envelope);
    Try<SetupInput>(*envelope);
    Try<SetupRequest>(*envelope);
    Try<PreviewRequest>(*envelope);
    Try<CloseProgram>(*envelope);
    Try<PreviewConnect>(*envelope);
    Try<RepoRequest>(*envelope);
    Try<JobCommandFrame>(*envelope);
    Try<JobStart>(*envelope);
  }

  // The records that arrive outside frames, and the readers of event lists.
  TryRecord<PrivateSecretPublication>(bytes);
  TryRecord<GitHubSecretValue>(bytes);
  TryRecord<MachinePairingAnswer>(bytes);
  TryRecord<Runner>(bytes);
  if (auto event = vorn::base::FromJSON<JobEvent>(bytes)) {
    (void)StatusOf(*event);
    (void)AffectsJobDelivery(*event);
    (void)JobDeliveryOf({&*event, 1});
  }
  if (auto start = vorn::base::FromJSON<JobStart>(bytes)) {
    (void)ValidateImages(start->images);
  }
  (void)ArchiveReferences(bytes);
  (void)ParseQueueOrder(bytes);
  (void)AreasOf(ParseQueueOrder(bytes));  // one path per line
  return 0;
}
