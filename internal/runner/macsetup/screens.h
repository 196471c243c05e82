// What each state of the first-run flow shows, as plain data: the window
// only draws a Screen and turns its buttons into the events they name.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/runner/macsetup/flow.h"

namespace vorn::macsetup {

enum Mark : int { MarkUpcoming = 0, MarkCurrent = 1, MarkDone = 2 };
enum Tone : int { ToneInfo = 0, ToneSuccess = 1, ToneError = 2 };

// An SF Symbols image name.
using Symbol = std::string;

struct StepMark {
  std::string title;
  Mark mark = MarkUpcoming;
  bool operator==(const StepMark&) const = default;
};

struct Button {
  std::string label;
  EventKind event = EventContinue;
  bool busy = false;
  bool is_default = false;  // the Return key presses it
  bool operator==(const Button&) const = default;
};

struct Bullet {
  Symbol symbol;
  std::string title;
  std::string text;
  bool operator==(const Bullet&) const = default;
};
struct Bullets {
  std::vector<Bullet> items;
  bool operator==(const Bullets&) const = default;
};

struct Choice {
  Symbol symbol;
  std::string title;
  std::string text;
  std::optional<Button> button;
  std::string qr;  // text shown as a QR code; empty for none
  bool operator==(const Choice&) const = default;
};
struct Choices {
  std::vector<Choice> items;
  bool operator==(const Choices&) const = default;
};

struct Check {
  std::string label;
  std::string detail;
  Status status = StatusPending;
  bool operator==(const Check&) const = default;
};
struct Checklist {
  std::vector<Check> items;
  bool operator==(const Checklist&) const = default;
};

struct Note {
  Tone tone = ToneInfo;
  std::string text;
  bool operator==(const Note&) const = default;
};

// A one-line text field; the window sends its text with the button events.
struct Field {
  std::string label;
  std::string value;
  std::string placeholder;
  bool operator==(const Field&) const = default;
};

// A code for the owner to compare.
struct Code {
  std::string label;
  std::string value;
  std::string hint;
  bool operator==(const Code&) const = default;
};

// One line shown with a progress indicator.
struct Waiting {
  std::string text;
  bool operator==(const Waiting&) const = default;
};

// The seven kinds of block a screen is made of, drawn top to bottom.
using Block = std::variant<Bullets, Choices, Checklist, Note, Field, Code, Waiting>;

struct Screen {
  std::vector<StepMark> steps;  // always four
  std::string title;
  std::string lead;
  std::vector<Block> blocks;
  std::optional<Button> primary;
  std::optional<Button> secondary;
  std::optional<Button> aside;
  bool operator==(const Screen&) const = default;
};

Screen Render(const State& state);

// The line under a task of the checklist.
std::string taskDetail(Task task, const State& state);

// text with its first code point upper-cased (Unicode), the rest unchanged.
std::string sentence(std::string_view text);

}  // namespace vorn::macsetup
