#include "cmd/vorn/setup_prompt.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/strings.h"

namespace vorn::cmd {
namespace {

// How often a waiting question looks whether the context ended.
constexpr int kContextPollMillis = 100;

}  // namespace

void Say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Prompter::Prompter(std::FILE* in, base::Context ctx) : in_(in), ctx_(std::move(ctx)) {
  // A terminal is read without a buffer of our own, so that poll sees every
  // character not yet taken; a stream without a descriptor keeps one.
  if (in_) std::setvbuf(in_.get(), nullptr, fileno(in_.get()) >= 0 ? _IONBF : _IOFBF, 4096);
}

Prompter Prompter::ForTerminal(const base::Context& ctx) { return Prompter(std::fopen("/dev/tty", "r"), ctx); }

base::Result<int> Prompter::Next() {
  const int fd = fileno(in_.get());
  while (fd >= 0) {
    if (ctx_.IsDone()) return base::Fail(ctx_.Cause().error());
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int rc = ::poll(&ready, 1, kContextPollMillis);
    if (rc > 0 || (rc < 0 && errno != EINTR)) break;  // input, its end, or an error fgetc reports
  }
  return std::fgetc(in_.get());
}

base::Result<std::string> Prompter::Ask(std::string_view question) {
  std::fwrite(question.data(), 1, question.size(), stdout);
  if (!in_) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return std::string();
  }
  std::fflush(stdout);
  // One line with its line break, or up to the end of input or a read
  // error: what was read so far is the answer.
  std::string line;
  for (;;) {
    VORN_ASSIGN_OR_RETURN(const int c, Next());
    if (c == EOF) break;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return std::string(base::TrimSpace(line));
}

base::Result<bool> Prompter::Yes(std::string_view question, bool default_yes) {
  VORN_ASSIGN_OR_RETURN(const std::string answer, Ask(std::string(question) + (default_yes ? " [Y/n] " : " [y/N] ")));
  const std::string a = base::AsciiLower(answer);
  if (a == "y" || a == "yes") return true;
  if (a == "n" || a == "no") return false;
  return default_yes;
}

}  // namespace vorn::cmd
