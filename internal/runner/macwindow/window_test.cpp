/*
 * Drives the headless window the way the app and its owner would and checks what comes out. The
 * tests queue screens with Show, drain the queue by RunQueued or let Run play a script file, then
 * compare the drawn buttons, the events gathered in the fixture and the lines of screens.jsonl.
 * The script must be written before the window is opened, since opening is what parses it. The QR
 * and snapshot tests check PNG bytes directly and, where zbarimg is installed, read the picture
 * back.
 */
#include "internal/runner/macwindow/window.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/macwindow/png.h"
#include "internal/runner/macwindow/qr.h"
#include "internal/testutil/testutil.h"

namespace vorn::macwindow {
namespace {

using macsetup::Button;
using macsetup::Event;
using macsetup::Screen;
using ::testing::HasSubstr;

Screen Titled(std::string title) {
  Screen s;
  s.title = std::move(title);
  return s;
}

// A screen with a field that already holds "console.vorn.dev", so an event sent before anyone
// types carries that text. Continue gets tag 0 and Cancel tag 1.
Screen Form() {
  Screen s = Titled("Choose your console");
  s.blocks.push_back(macsetup::Field{"Console address", "console.vorn.dev", ""});
  s.primary = Button{"Continue", macsetup::EventSubmitConsole};
  s.secondary = Button{"Cancel", macsetup::EventCancel};
  return s;
}

class WindowTest : public ::testing::Test {
 protected:
  // The callback writes into the fixture's events_, so a window must not outlive the fixture; one
  // held by a local of the test body never does.
  std::unique_ptr<Window> OpenWindow() {
    auto w = Window::OpenHeadless(dir_.str(), "", [this](const Event& e) { events_.push_back(e); });
    EXPECT_TRUE(w) << w.error().Message();
    return w ? std::move(*w) : nullptr;
  }
  std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> out;
    std::string text = testutil::ReadFile(dir_.path() / name);
    // Only text closed by a newline counts as a line: "a\nb" gives just "a", so a half-written
    // last line is left out.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

  testutil::TempDir dir_;
  std::vector<Event> events_;
};

TEST_F(WindowTest, OnlyTheNewestOfQueuedScreensIsDrawnAndAnEqualOneNotAgain) {
  auto w = OpenWindow();
  w->Show(Titled("one"));
  w->Show(Titled("two"));
  w->Show(Titled("three"));
  // All three drawings are queued by now, but the first to run takes "three" and leaves the other
  // two nothing to draw.
  w->RunQueued();
  EXPECT_EQ(w->Drawings(), 1);
  EXPECT_THAT(w->ShownJSON(), HasSubstr("\"title\":\"three\""));

  w->Show(Form());
  w->RunQueued();
  ASSERT_TRUE(w->TypeIntoField("typed.example"));
  w->Show(Form());  // unchanged: not drawn again, the typed text stays
  w->RunQueued();
  EXPECT_EQ(w->Drawings(), 2);
  // One JSON line is written per drawing, so the unchanged form must not have added a third.
  EXPECT_EQ(Lines("screens.jsonl").size(), 2u);
  w->PressReturn();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, macsetup::EventSubmitConsole);
  EXPECT_EQ(events_[0].text, "typed.example");
}

TEST_F(WindowTest, PressesCarryTheFieldsTextAndIgnoreBusyAndStaleButtons) {
  auto w = OpenWindow();
  Screen choices = Titled("sign in");
  // The phone card has no button and so takes no tag: Open is 0, Busy 1, Back 2 and Other 3.
  choices.blocks.push_back(
      macsetup::Choices{{{"laptopcomputer", "On this Mac", "", Button{"Open", macsetup::EventOpenBrowser}, ""},
                         {"iphone", "Phone", "", std::nullopt, "https://x.test"}}});
  choices.primary = Button{"Busy", macsetup::EventContinue, true};
  choices.secondary = Button{"Back", macsetup::EventBack};
  choices.aside = Button{"Other", macsetup::EventChangeConsole};
  w->Show(choices);
  w->RunQueued();
  // Tags in creation order: the card's button, then primary, secondary, aside.
  ASSERT_EQ(w->Buttons().size(), 4u);
  EXPECT_EQ(w->Buttons()[3].button.label, "Other");
  w->Press(1);  // busy: drawn disabled, sends nothing
  w->Press(3);
  w->Show(Form());
  w->RunQueued();
  // The form has only tags 0 and 1, so 3 must match nothing now although it was a live button a
  // moment ago.
  w->Press(3);  // a tag of the earlier drawing
  w->Press(-1);
  w->Press(1);  // Cancel, with the field's text
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, macsetup::EventChangeConsole);
  // The choices screen has no field, so its event carries an empty text.
  EXPECT_EQ(events_[0].text, "");
  EXPECT_EQ(events_[1].kind, macsetup::EventCancel);
  EXPECT_EQ(events_[1].text, "console.vorn.dev");
}

TEST_F(WindowTest, OneWindowPerProcessAndNoneWithoutTheStandIn) {
  testutil::ScopedEnv off(std::string(kTestWindowEnv), nullptr);
  auto none = Window::Open("", [](const Event&) {});
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr("window system"));
  // OpenHeadless is given its folder directly, so it works although the environment variable is
  // off.
  auto w = OpenWindow();
  auto second = Window::OpenHeadless(dir_.str(), "", [](const Event&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "the window is open already");
  // Destroying the window frees the one place per process; without this the next open would fail
  // like the second one.
  w.reset();
  EXPECT_TRUE(Window::OpenHeadless(dir_.str(), "", [](const Event&) {}));
}

TEST_F(WindowTest, AFolderNamedBeforeItExistsIsMadeAndGetsEveryScreen) {
  // Two levels are missing here, so making only the last folder would not be enough.
  const std::string folder = dir_.str() + "/not/yet";
  {
    auto w = Window::OpenHeadless(folder, "", [](const Event&) {});
    ASSERT_TRUE(w) << w.error().Message();
    (*w)->Show(Titled("first"));
    (*w)->RunQueued();
  }
  EXPECT_THAT(testutil::ReadFile(folder + "/screens.jsonl"), HasSubstr("\"title\":\"first\""));

  // A plain file stands where a parent folder is needed, so the folder cannot be made and opening
  // has to report the path.
  dir_.Write("a-file", "");
  auto blocked = Window::OpenHeadless(dir_.str() + "/a-file/window", "", [](const Event&) {});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), HasSubstr("make the window folder " + dir_.str() + "/a-file/window"));
}

TEST_F(WindowTest, TheScriptPlaysTheOwnerOnTheMainThreadWhileOtherThreadsShowScreens) {
  dir_.Write("script", "# the owner\ntimeout 240s\nwait second\ntype other.example\nreturn\nsnapshot form\nclose\n");
  // The callback needs the window before it exists, so it captures this pointer, which is set
  // before Run can deliver an event.
  Window* window = nullptr;
  auto w = Window::OpenHeadless(dir_.str(), "icon", [&](const Event& e) {
    events_.push_back(e);
    // The close command only sends an event; the loop ends because the callback answers it with
    // Quit.
    if (e.kind == macsetup::EventWindowClosed) window->Quit();
  });
  ASSERT_TRUE(w);
  window = w->get();
  window->Show(Titled("first"));
  // The thread is declared after the window, so it is joined before the window is destroyed.
  // "first" may be replaced before it is drawn; the script's wait holds until "second" is there
  // either way.
  std::jthread other([&] {
    Screen second = Form();
    second.lead = "second";
    window->Show(second);
  });
  window->Run();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, macsetup::EventSubmitConsole);
  EXPECT_EQ(events_[0].text, "other.example");
  EXPECT_EQ(events_[1].kind, macsetup::EventWindowClosed);
  const std::string png = testutil::ReadFile(dir_.path() / "form.png");
  EXPECT_THAT(PNGText(png, "screen"), HasSubstr("\"lead\":\"second\""));
}

// A file another process makes wakes no event of the window: the wait
// looks for it by itself, well within its time-out.
TEST_F(WindowTest, TheScriptWaitsForAFileThatAppearsWhileTheWindowIsIdle) {
  const std::string file = dir_.str() + "/made";
  dir_.Write("script", "timeout 60s\nwait-file " + file + "\nclose\n");
  Window* window = nullptr;
  auto w = Window::OpenHeadless(dir_.str(), "icon", [&](const Event& e) {
    events_.push_back(e);
    if (e.kind == macsetup::EventWindowClosed) window->Quit();
  });
  ASSERT_TRUE(w);
  window = w->get();
  window->Show(Titled("first"));
  const auto start = std::chrono::steady_clock::now();
  std::jthread maker([&] {
    // Once the window has drawn its screen and sits waiting.
    testutil::Eventually([&] { return base::Exists(dir_.str() + "/screens.jsonl"); });
    dir_.Write("made", "");
  });
  window->Run();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, macsetup::EventWindowClosed);
  // The limit lies below the script's own 60s, so passing means the file was noticed and the wait
  // did not just run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
}

TEST_F(WindowTest, AScriptCommandThatCannotActEndsTheLoopWithItsError) {
  dir_.Write("script", "timeout 50ms\npress Missing\n");
  // Nothing here calls Quit: Run returns because the failed command ends the loop.
  auto w = OpenWindow();
  w->Show(Titled("only"));
  (*w).Run();
  auto lines = Lines("screens.jsonl");
  // The first line is the drawn screen, the second the record of the script's error.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("script line 2 (press Missing): not possible within 50ms"));
  EXPECT_TRUE(events_.empty());
}

TEST(ScriptParse, RefusesUnknownCommandsAndBadDurations) {
  testutil::TempDir dir;
  dir.Write("script", "press Continue\njump\n");
  // The script is parsed while opening, so a bad command is refused before any of the good ones
  // before it is played.
  auto w = Window::OpenHeadless(dir.str(), "", [](const Event&) {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "script line 2: unknown command \"jump\"");
  dir.Write("script", "timeout soon\n");
  EXPECT_FALSE(Window::OpenHeadless(dir.str(), "", [](const Event&) {}));
}

// zbarimg's reading of a picture, "" when it finds no code.
std::string Decode(const std::string& png) {
  testutil::TempDir dir;
  dir.Write("code.png", png);
  // With --raw the tool prints the bare text without the code type in front; the newline it adds
  // is trimmed below.
  base::ProcessSpec spec{.argv = {"zbarimg", "-q", "--raw", (dir.path() / "code.png").string()}};
  auto r = base::RunProcess(base::Background(), spec);
  if (!r || !r->Success()) return "";
  return std::string(base::TrimSpace(r->stdout_data));
}

// getenv gives null when PATH is unset, and a null pointer must not be turned into a string, hence
// the empty fallback.
bool HaveZbar() { return base::FindExecutable("zbarimg", std::getenv("PATH") ? std::getenv("PATH") : "").has_value(); }

TEST(QRCodeTest, EncodesAtLevelMWithQuietZoneAndEightPixelsPerModule) {
  // 63 bytes: version 4 holds 62 at level M (78 at L), so M needs version 5.
  const std::string text = "https://console.vorn.dev/device?user_code=KPQSZNCA&via=mac-app2";
  auto png = QRCode(text);
  ASSERT_TRUE(png) << png.error().Message();
  auto modules = QRModules(text);
  ASSERT_TRUE(modules);
  // A QR code of version v has 17 + 4v modules a side, so version 5 gives 37.
  EXPECT_EQ(modules->size(), 37u);
  // IHDR: width, height, one-bit greyscale.
  auto u32 = [&](size_t at) {
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended and spoiling the
    // higher bytes.
    return (uint8_t((*png)[at]) << 24) | (uint8_t((*png)[at + 1]) << 16) | (uint8_t((*png)[at + 2]) << 8) |
           uint8_t((*png)[at + 3]);
  };
  // The signature, chunk length and chunk type fill the first 16 bytes, so the width is at 16, the
  // height at 20, the bit depth at 24 and the colour type at 25. With four quiet modules on both
  // sides the picture is (37 + 8) * 8 = 360 pixels wide.
  EXPECT_EQ(u32(16), (37 + 8) * 8);
  EXPECT_EQ(u32(20), (37 + 8) * 8);
  EXPECT_EQ((*png)[24], 1);
  EXPECT_EQ((*png)[25], 0);
  // Skipping comes last, so the checks above still run on a machine without the tool.
  if (!HaveZbar()) GTEST_SKIP() << "zbarimg is not installed";
  EXPECT_EQ(Decode(*png), text);
}

// The largest version holds 2953 bytes even at level L, so 3000 fit at no level.
TEST(QRCodeTest, ATextNoVersionHoldsFails) { EXPECT_FALSE(QRCode(std::string(3000, 'x'))); }

TEST_F(WindowTest, TheSnapshotIsTheWholeWindowWithItsQRAndTheScreensJSON) {
  auto w = OpenWindow();
  Screen s = Titled("Sign in to connect this Mac");
  s.blocks.push_back(macsetup::Choices{
      {{"laptopcomputer", "On this Mac", "Opens the page.", Button{"Open Browser", macsetup::EventOpenBrowser}, ""},
       {"iphone", "On your phone", "Scan.", std::nullopt, "https://c.test/device?via=mac-app"}}});
  w->Show(s);
  w->RunQueued();
  const std::string png = w->Snapshot();
  // The size and type checks below read up to byte 24, and substr throws when it starts past the
  // end.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // 0x030c is 780 and 0x021c is 540. The length 8 is passed because the literal starts with a zero
  // byte, where a plain conversion would stop.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x03\x0c\0\0\x02\x1c", 8));  // 780 by 540
  EXPECT_EQ(PNGText(png, "screen"), w->ShownJSON());
  if (!HaveZbar()) GTEST_SKIP() << "zbarimg is not installed";
  EXPECT_EQ(Decode(png), "https://c.test/device?via=mac-app");
}

}  // namespace
}  // namespace vorn::macwindow
