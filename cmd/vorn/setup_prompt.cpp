#include "cmd/vorn/setup_prompt.h"

#include <cstdio>

#include "internal/base/strings.h"

namespace vorn::cmd {

void Say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Prompter::Prompter(std::FILE* in) : in_(in) {
  if (in_) std::setvbuf(in_.get(), nullptr, _IOFBF, 4096);
}

Prompter Prompter::ForTerminal() { return Prompter(std::fopen("/dev/tty", "r")); }

std::string Prompter::Ask(std::string_view question) {
  std::fwrite(question.data(), 1, question.size(), stdout);
  if (!in_) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return "";
  }
  std::fflush(stdout);
  // One line with its line break, or up to the end of input or a read
  // error: what was read so far is the answer.
  std::string line;
  for (int c; (c = std::fgetc(in_.get())) != EOF;) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return std::string(base::TrimSpace(line));
}

bool Prompter::Yes(std::string_view question, bool default_yes) {
  const std::string a = base::AsciiLower(Ask(std::string(question) + (default_yes ? " [Y/n] " : " [y/N] ")));
  if (a == "y" || a == "yes") return true;
  if (a == "n" || a == "no") return false;
  return default_yes;
}

}  // namespace vorn::cmd
