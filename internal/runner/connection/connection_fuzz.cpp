// Feeds arbitrary relay messages (one per line of the input) to the read
// loop's dispatch, with controls that take every machine control. Nothing
// the relay sends may crash the runner.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/runner/connection/internal.h"
#include "internal/runner/connection/testing.h"

namespace {

using namespace vorn;

class NullHandler final : public connection::Handler {
 public:
  void Start(const protocol::JobStart&) override {}
  void Command(const protocol::JobCommandFrame&) override {}
};

class AcceptingInbox final : public connection::CommandInbox {
 public:
  base::Result<inbox::Decision> Accept(const protocol::JobCommandFrame& frame, base::Time) override {
    return frame.command_id.size() % 2 == 0 ? inbox::Decision::kNew : inbox::Decision::kDuplicateDone;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullHandler handler;
  static AcceptingInbox inbox;
  connection::Options opts;
  opts.handler = &handler;
  opts.inbox = &inbox;
  opts.log = base::Logger(base::LogFormat::kText, base::LogLevel::kDebug, [](std::string_view) {});
  static connection::FakeMachine controls;
  opts.controls = &controls;

  connection::FakeConn conn;
  connection::AckQueue acks(connection::kAckQueue);
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  const connection::Link link{opts, conn, ctx, cancel, acks};

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    (void)connection::Dispatch(link, input.substr(0, end));
    // The pump would take these; keep room so that no acknowledgement waits.
    while (acks.TryTake()) {
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
