// The set-up wizard's questions: read from the controlling terminal itself,
// so they are still asked when standard input is redirected, and answered
// with their defaults when there is no terminal at all.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::cmd {

// Writes text to standard output at once: the wizard's lines must show
// before the question or the program that follows them.
void Say(std::string_view text);

class Prompter {
 public:
  // Reads answers from in (owned and closed here); null: no terminal. A
  // question waits for its answer only while ctx runs.
  explicit Prompter(std::FILE* in, base::Context ctx = base::Background());
  // Over "/dev/tty", or without a reader when it cannot be opened.
  static Prompter ForTerminal(const base::Context& ctx);

  // True when there is someone to answer.
  bool Interactive() const { return in_ != nullptr; }

  // Writes question (no line break) to standard output and returns the
  // answer line without its surrounding white space. Without a terminal it
  // ends the line and returns "". Fails with the context's cause when the
  // context ends while it waits (Ctrl-C, SIGTERM): the owner wants to leave,
  // not to answer.
  base::Result<std::string> Ask(std::string_view question);
  // Ask with " [Y/n] " or " [y/N] " after the question: "y"/"yes" and
  // "n"/"no" in any case answer; anything else is the default.
  base::Result<bool> Yes(std::string_view question, bool default_yes);

 private:
  // The next character of the answer, EOF at the end of input, or the
  // context's cause.
  base::Result<int> Next();

  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> in_;
  base::Context ctx_;
};

}  // namespace vorn::cmd
