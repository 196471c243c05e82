/*
 * Runs a window without a display: a queue of functions worked off by the thread in Run, with an
 * optional script acting as the owner. Show, Do and Quit take the lock and queue their work, so
 * they can be called from other threads. Drawing, pressing and typing use their fields without the
 * lock and belong on Run's thread. A screen goes from Show through pending_ to DrawPending and
 * Draw, which rebuilds the buttons, field and JSON that Press and the script work with.
 */
#include "internal/runner/macwindow/window.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "internal/base/files.h"
#include "internal/runner/macwindow/script.h"

namespace vorn::macwindow {
namespace {

// At most one window per process.
std::atomic<bool> window_open{false};

}  // namespace

base::Result<std::unique_ptr<Window>> Window::Open(std::string_view icon, EventFunc on_event) {
  const char* folder = std::getenv(std::string(kTestWindowEnv).c_str());
  // An empty variable counts as unset. Without a folder there is nothing to open, so both branches
  // fail and differ just in the reason given.
  if (folder == nullptr || *folder == '\0') {
    if (window_open.load()) return base::Failf("the window is open already");
    return base::Failf("cannot load the window system: this system has no native windows");
  }
  return OpenHeadless(folder, icon, std::move(on_event));
}

base::Result<std::unique_ptr<Window>> Window::OpenHeadless(const std::string& folder, std::string_view icon,
                                                           EventFunc on_event) {
  // The folder may be named before it exists; every screen drawn must land.
  if (auto st = base::MkdirAll(folder, 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "make the window folder {}", folder));
  }
  std::unique_ptr<Script> script;
  // A missing script file is fine and leaves the window without one; another read error, or a
  // script that does not parse, fails the opening.
  if (auto text = base::ReadFile(folder + "/script"); text) {
    VORN_ASSIGN_OR_RETURN(Script parsed, Script::Parse(*text, folder));
    script = std::make_unique<Script>(std::move(parsed));
  } else if (!base::IsNotExist(text.error())) {
    return base::Fail(base::Wrap(text.error(), "read the window script"));
  }
  // Claimed after the steps that can return an error, because the claim is given up in ~Window and
  // an early return would leave it set. The exchange tests and sets in one step, so two threads
  // cannot both succeed.
  if (window_open.exchange(true)) return base::Failf("the window is open already");
  return std::unique_ptr<Window>(new Window(std::move(on_event), std::string(icon), folder, std::move(script)));
}

Window::Window(EventFunc on_event, std::string icon, std::string folder, std::unique_ptr<Script> script)
    : on_event_(std::move(on_event)), icon_(std::move(icon)), folder_(std::move(folder)), script_(std::move(script)) {}

Window::~Window() { window_open.store(false); }

void Window::Run() {
  for (;;) {
    // Queued work runs before the script, so a command sees the latest screen already drawn.
    RunQueued();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (script_) deadline = script_->Advance(*this);
    std::unique_lock lk(mu_);
    // Functions still in the queue at this point are not run.
    if (quit_) return;
    // Advance may have queued work through a press or Quit; it is run before the thread sleeps.
    if (!queue_.empty()) continue;
    auto ready = [this] { return quit_ || !queue_.empty(); };
    if (deadline) {
      // Also returns when the deadline passes with nothing queued; the next round then lets
      // Advance retry the command or fail it.
      wake_.wait_until(lk, *deadline, ready);
    } else {
      wake_.wait(lk, ready);
    }
  }
}

void Window::Do(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

void Window::RunQueued() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lk(mu_);
    // Taken out in one go so that the functions run without the lock: DrawPending and Quit's
    // function lock mu_ themselves. Work they queue waits for the next round.
    taken.swap(queue_);
  }
  for (auto& fn : taken) fn();
}

void Window::Quit() {
  // Queued like other work, so a screen shown before Quit is still drawn.
  Do([this] {
    std::lock_guard lk(mu_);
    quit_ = true;
  });
}

void Window::Show(macsetup::Screen screen) {
  {
    std::lock_guard lk(mu_);
    // Replaces a screen not yet drawn: after two quick calls the first DrawPending draws the newer
    // one and the second finds nothing.
    pending_ = std::move(screen);
  }
  Do([this] { DrawPending(); });
}

void Window::DrawPending() {
  std::optional<macsetup::Screen> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(pending_);
  }
  if (!taken) return;
  // An unchanged screen is not drawn again, so the text being typed and
  // the keyboard focus stay.
  if (shown_ && *shown_ == *taken) return;
  shown_ = std::move(taken);
  Draw(*shown_);
}

void Window::Draw(const macsetup::Screen& screen) {
  buttons_.clear();
  field_.reset();
  primary_tag_ = -1;
  auto add = [this](const macsetup::Button& b) {
    // The position in buttons_ is the tag, so tags hold until the next drawing.
    buttons_.push_back({b, !b.busy});
    return static_cast<int>(buttons_.size()) - 1;
  };
  // Buttons get their tags in the order they are made: those inside the
  // blocks, then the bar's primary, secondary and aside.
  for (const macsetup::Block& block : screen.blocks) {
    if (const auto* choices = std::get_if<macsetup::Choices>(&block)) {
      for (const macsetup::Choice& c : choices->items)
        if (c.button) add(*c.button);
    } else if (const auto* field = std::get_if<macsetup::Field>(&block)) {
      // With several fields on a screen, the last one's value is kept.
      field_ = field->value;
    }
  }
  if (screen.primary) primary_tag_ = add(*screen.primary);
  if (screen.secondary) add(*screen.secondary);
  if (screen.aside) add(*screen.aside);
  shown_json_ = ScreenJSON(screen);
  ++drawings_;
  if (!folder_.empty()) std::ofstream(folder_ + "/screens.jsonl", std::ios::app) << shown_json_ << "\n";
}

void Window::Press(int tag) {
  if (tag < 0 || tag >= static_cast<int>(buttons_.size())) return;
  // A busy button is drawn disabled: it sends nothing.
  if (!buttons_[tag].enabled) return;
  // The event carries the field's current text whenever a field is shown, whichever button was
  // pressed.
  macsetup::Event e{.kind = buttons_[tag].button.event};
  if (field_) e.text = *field_;
  on_event_(e);
}

void Window::PressReturn() {
  // A primary button takes the key even when busy; Press then sends nothing, and no other default
  // button is tried.
  if (primary_tag_ >= 0) {
    Press(primary_tag_);
    return;
  }
  for (size_t tag = 0; tag < buttons_.size(); ++tag) {
    if (buttons_[tag].button.is_default) {
      Press(static_cast<int>(tag));
      return;
    }
  }
}

// Just reports the closing; Run goes on until Quit is called.
void Window::CloseWindow() { on_event_(macsetup::Event{.kind = macsetup::EventWindowClosed}); }

bool Window::TypeIntoField(std::string text) {
  if (!field_) return false;
  field_ = std::move(text);
  return true;
}

void Window::SetDark(bool dark) { dark_ = dark; }

}  // namespace vorn::macwindow
