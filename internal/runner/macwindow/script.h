// The owner played by a script, for the headless stand-in of the set-up
// window. One command a line (blank lines and lines starting with "#" are
// skipped), run in order on the main thread between the window's queued
// work; each waits until it can act, at most its time-out:
//
//   press <label>   presses the enabled button with that label once one is drawn
//   type <text>     replaces the text field's text once a field is drawn
//   return          the Return key once a field is drawn
//   close           closes the window
//   wait <text>     waits until the drawn screen's JSON contains text
//   wait-file <path> waits until a file exists at path (what the app's work
//                   did outside the window, as a fake program reports it)
//   snapshot <name> writes the window's picture as <name>.png in the folder
//   timeout <dur>   the time-out of the commands after it (default 30s)
//
// A command that times out ends the event loop after writing
// {"script_error": "..."} as a line of screens.jsonl and on standard error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::macwindow {

class Window;

class Script {
 public:
  struct Command {
    int line = 0;
    std::string verb;
    std::string arg;
    base::Duration timeout{};
  };

  // The commands of the text; an unknown verb or a bad duration fails,
  // naming the line.
  static base::Result<Script> Parse(const std::string& text, const std::string& folder);

  // Performs every command that can act now. Returns when the next one must
  // wait: its deadline; nullopt when the script is over (done or failed).
  std::optional<std::chrono::steady_clock::time_point> Advance(Window& window);

  bool Failed() const { return failed_; }

 private:
  bool Try(const Command& c, Window& window);
  void Fail(const Command& c, Window& window);

  std::string folder_;
  std::vector<Command> commands_;
  size_t next_ = 0;
  std::optional<std::chrono::steady_clock::time_point> started_;
  bool failed_ = false;
};

}  // namespace vorn::macwindow
