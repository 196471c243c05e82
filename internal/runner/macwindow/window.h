// The set-up window: the only code that shows the first-run flow's screens
// and turns presses, the Return key in the text field and the window's
// closing into the flow's events.
//
// Drawing happens on the main thread only, through a queue of the window's
// own: Show records the newest screen and queues its drawing, so it never
// waits and only the newest screen is ever drawn. A screen equal to the one
// drawn last is not drawn again (the text typed into the field stays).
//
// This build has no native window system. The window is drawn by a headless
// stand-in when the environment variable VORN_TEST_WINDOW names a folder:
// each drawn screen becomes one JSON line in <folder>/screens.jsonl, and the
// commands of <folder>/script play the owner (see script.h). Without it Open
// fails, and the app falls back to dialogs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/runner/macsetup/flow.h"
#include "internal/runner/macsetup/screens.h"

namespace vorn::macwindow {

// The environment variable naming the headless stand-in's folder.
inline constexpr std::string_view kTestWindowEnv = "VORN_TEST_WINDOW";

// The window's whole size in points, and the snapshot's in pixels.
inline constexpr int kWidth = 780;
inline constexpr int kHeight = 540;

using EventFunc = std::function<void(const macsetup::Event&)>;

class Script;

class Window {
 public:
  // Builds the window without showing it; main thread only. Fails with "the
  // window is open already" while another Window of this process lives, and
  // when no window system can be reached (no stand-in folder).
  static base::Result<std::unique_ptr<Window>> Open(std::string_view icon, EventFunc on_event);
  // The stand-in window over folder (as VORN_TEST_WINDOW would name it).
  static base::Result<std::unique_ptr<Window>> OpenHeadless(const std::string& folder, std::string_view icon,
                                                            EventFunc on_event);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window and runs the event loop until Quit; main thread only.
  void Run();

  // Any thread, never waits: screen becomes the one to draw (replacing one
  // not drawn yet), and its drawing is queued.
  void Show(macsetup::Screen screen);
  // Any thread, never waits: fn runs on the main thread soon, in call order.
  void Do(std::function<void()> fn);
  // Any thread: queues the end of the event loop.
  void Quit();

  // Main thread: the accent colour of later drawings follows dark.
  void SetDark(bool dark);
  // Main thread: the whole window as a PNG, 780 by 540 pixels, with the
  // shown screen's JSON in an iTXt chunk named "screen".
  std::string Snapshot();

  // Main thread, for the stand-in's script and the tests: a press on the
  // button with tag (its index among the drawn buttons); an unknown tag is
  // ignored. The event carries the field's text when there is a field.
  void Press(int tag);
  // Main thread: the Return key in the text field.
  void PressReturn();
  // Main thread: the window's close button.
  void CloseWindow();
  // Main thread: what the owner has typed into the field replaces its text.
  bool TypeIntoField(std::string text);

  // Main thread: what the current drawing holds.
  struct Drawn {
    macsetup::Button button;
    bool enabled = true;
  };
  const std::vector<Drawn>& Buttons() const { return buttons_; }
  bool HasField() const { return field_.has_value(); }
  int PrimaryTag() const { return primary_tag_; }
  // The JSON of the screen drawn last, "" before the first drawing.
  const std::string& ShownJSON() const { return shown_json_; }
  // How many drawings happened.
  int Drawings() const { return drawings_; }

  // Main thread: runs what is queued now (the event loop's step).
  void RunQueued();

 private:
  Window(EventFunc on_event, std::string icon, std::string folder, std::unique_ptr<Script> script);
  void DrawPending();
  void Draw(const macsetup::Screen& screen);
  void Send(macsetup::EventKind kind);

  EventFunc on_event_;
  std::string icon_;
  std::string folder_;
  std::unique_ptr<Script> script_;

  std::mutex mu_;
  std::condition_variable wake_;              // guarded by mu_
  std::vector<std::function<void()>> queue_;  // guarded by mu_
  std::optional<macsetup::Screen> pending_;   // guarded by mu_
  bool quit_ = false;                         // guarded by mu_

  // Main thread only.
  std::optional<macsetup::Screen> shown_;
  std::string shown_json_;
  std::vector<Drawn> buttons_;
  std::optional<std::string> field_;
  int primary_tag_ = -1;
  bool dark_ = false;
  int drawings_ = 0;
};

// The screen as JSON: steps, title, lead, blocks (each with its "kind"),
// and the primary, secondary and aside buttons; one line, no spaces.
std::string ScreenJSON(const macsetup::Screen& screen);

}  // namespace vorn::macwindow
