// The program's entry: every run, whatever its command, passes through the
// same steps before a command handler is chosen.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/vorn/dispatch.h"
#include "cmd/vorn/interrupt.h"
#include "internal/envfile/envfile.h"

namespace {

using vorn::cmd::Command;

int Usage() {
  std::fputs(vorn::cmd::usageText(vorn::cmd::commands()).c_str(), stderr);
  return 2;
}

// An entry step failed before the command's handler could decide.
int EntryFailed(const std::vector<std::string>& args, const vorn::base::Error& err) {
  fmt::print(stderr, "error: {}\n", err);
  return vorn::cmd::entryFailureStatus(args.empty() ? "" : args[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

  // Before any thread starts, so that every thread inherits the block and the
  // signals reach only the listener.
  if (auto st = vorn::cmd::blockInterrupts(); !st) return EntryFailed(args, st.error());

  vorn::envfile::LoadNearest();
  vorn::cmd::moveLegacyHome(std::cerr);

  auto interrupts = vorn::cmd::InterruptListener::Start(vorn::base::Background());
  if (!interrupts) return EntryFailed(args, interrupts.error());

  if (args.empty()) return Usage();
  const Command* command = vorn::cmd::lookup(vorn::cmd::commands(), args[0]);
  if (command == nullptr) return Usage();

  auto st = command->handler((*interrupts)->ctx(), std::span<const std::string>(args).subspan(1));
  if (!st) {
    fmt::print(stderr, "error: {}\n", st.error());
    return 1;
  }
  (*interrupts)->Stop();
  return 0;
}
