/*
 * Parses a script and plays it against a Window, one command at a time. Window::Run calls Advance
 * between batches of queued work; Advance tries the current command and returns the latest time at
 * which it wants to be called again. After a success that time is the present, so Run goes through
 * its queue before the next command. A command that runs out of time goes to Fail, which logs it
 * and asks the window to quit.
 */
#include "internal/runner/macwindow/script.h"

#include <algorithm>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/runner/macwindow/window.h"

namespace vorn::macwindow {
namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);
constexpr base::Duration kFilePoll = std::chrono::milliseconds(20);

// The stream is a temporary, so the line is flushed and the file closed before this returns.
void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

}  // namespace

base::Result<Script> Script::Parse(const std::string& text, const std::string& folder) {
  Script s;
  s.folder_ = folder;
  // Each command copies the value in force at its line, so a "timeout 5s" leaves the commands
  // above it at 30 seconds.
  base::Duration timeout = kDefaultTimeout;
  int n = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Counted before blank lines and comments are skipped, so that messages give the line number
    // in the file.
    ++n;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // Just the first space separates, so the argument may hold spaces: "press Open now" looks for
    // the label "Open now".
    const size_t sp = line.find(' ');
    Command c{.line = n,
              .verb = std::string(line.substr(0, sp)),
              .arg = sp == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(sp + 1))),
              .timeout = timeout};
    if (c.verb == "timeout") {
      auto d = base::ParseDuration(c.arg);
      if (!d) return base::Fail(base::Wrap(d.error(), "script line {}", n));
      timeout = *d;
      continue;
    }
    // Try treats a verb it does not recognise as a snapshot, so a new verb needs a place both here
    // and there.
    if (c.verb != "press" && c.verb != "type" && c.verb != "return" && c.verb != "close" && c.verb != "wait" &&
        c.verb != "wait-file" && c.verb != "snapshot") {
      return base::Failf("script line {}: unknown command {:?}", n, c.verb);
    }
    s.commands_.push_back(std::move(c));
  }
  return s;
}

// False means the command could not act yet and left the window unchanged, so Advance may try it
// again.
bool Script::Try(const Command& c, Window& w) {
  if (c.verb == "press") {
    // The index is the tag that Press expects. If labels repeat, the first enabled button is
    // taken.
    const auto& buttons = w.Buttons();
    for (size_t tag = 0; tag < buttons.size(); ++tag) {
      if (buttons[tag].enabled && buttons[tag].button.label == c.arg) {
        w.Press(static_cast<int>(tag));
        return true;
      }
    }
    return false;
  }
  if (c.verb == "type") return w.TypeIntoField(c.arg);
  if (c.verb == "return") {
    if (!w.HasField()) return false;
    w.PressReturn();
    return true;
  }
  if (c.verb == "close") {
    w.CloseWindow();
    return true;
  }
  // Searches the raw JSON, so quotes and line breaks within a text must be given in their escaped
  // form.
  if (c.verb == "wait") return w.ShownJSON().find(c.arg) != std::string::npos;
  if (c.verb == "wait-file") return base::Exists(c.arg);
  // snapshot
  if (w.Drawings() == 0) return false;
  // A failed write is reported on standard error, yet the command counts as done and the script
  // goes on.
  if (auto st = base::WriteFileInPlace(folder_ + "/" + c.arg + ".png", w.Snapshot(), 0644); !st) {
    std::cerr << fmt::format("setup window: snapshot {}: {}\n", c.arg, st.error()) << std::flush;
  }
  return true;
}

void Script::Fail(const Command& c, Window& w) {
  // Quit only queues the end, so Run calls Advance once more before it stops; this flag keeps that
  // call from trying the command again.
  failed_ = true;
  const std::string text = fmt::format("script line {} ({} {}): not possible within {}; the screen was {}", c.line,
                                       c.verb, c.arg, base::FormatDuration(c.timeout), w.ShownJSON());
  std::cerr << "setup window: " << text << "\n" << std::flush;
  AppendLine(folder_ + "/screens.jsonl", nlohmann::json{{"script_error", text}}.dump());
  w.Quit();
}

std::optional<std::chrono::steady_clock::time_point> Script::Advance(Window& w) {
  if (failed_) return std::nullopt;
  while (next_ < commands_.size()) {
    const Command& c = commands_[next_];
    const auto now = std::chrono::steady_clock::now();
    // The time-out runs from a command's first try, not from the start of the script.
    if (!started_) started_ = now;
    if (Try(c, w)) {
      ++next_;
      started_.reset();
      // What the command set off is queued: let the loop run it before the
      // next command looks at the window.
      return now;
    }
    const auto deadline = *started_ + c.timeout;
    // Nothing the window does wakes a wait for a file: it looks again soon.
    if (now < deadline) return c.verb == "wait-file" ? std::min(deadline, now + kFilePoll) : deadline;
    Fail(c, w);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vorn::macwindow
