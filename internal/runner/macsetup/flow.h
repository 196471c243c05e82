// The first-run flow of the Mac app as a pure state machine: Start turns what
// the app knew at launch into the first state, Next turns a state and one
// event into the next state and the effects the driver must perform. Neither
// does input or output, reads a clock or keeps anything between calls.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace vorn::macsetup {

enum Step : int { StepWelcome = 0, StepSignIn = 1, StepSetUp = 2, StepReady = 3 };

enum Phase : int { PhaseIdle = 0, PhaseRedeeming = 1, PhaseRequesting = 2, PhaseWaiting = 3, PhaseFailed = 4 };

enum Task : int { TaskCopyApp = 0, TaskConnect = 1, TaskBackground = 2, TaskCommand = 3 };
inline constexpr int kTaskCount = 4;

enum Status : int { StatusPending = 0, StatusRunning = 1, StatusDone = 2, StatusFailed = 3 };

enum Origin : int { OriginDefault = 0, OriginDownload = 1, OriginSaved = 2, OriginClipboard = 3, OriginLinked = 4 };

enum EventKind : int {
  EventContinue = 0,
  EventBack = 1,
  EventOpenBrowser = 2,
  EventChangeConsole = 3,
  EventCancel = 4,
  EventSubmitConsole = 5,
  EventRetry = 6,
  EventCodeReceived = 7,
  EventApproved = 8,
  EventLinkFailed = 9,
  EventApprovalFailed = 10,
  EventTaskStarted = 11,
  EventTaskFinished = 12,
  EventOpenConsole = 13,
  EventWindowClosed = 14,
};

enum EffectKind : int {
  EffectRedeemLink = 0,
  EffectRequestApproval = 1,
  EffectCancelApproval = 2,
  EffectOpenURL = 3,
  EffectRunTasks = 4,
  EffectClose = 5,
};

// What the app knew at launch.
struct Entry {
  std::string console;  // normalised console address to start with
  Origin origin = OriginDefault;
  std::string link;              // a console link code (OriginClipboard only)
  std::string linked_name;       // the machine's name (OriginLinked only)
  bool in_applications = false;  // the app already lies where set-up copies it
  bool operator==(const Entry&) const = default;
};

struct Event {
  EventKind kind = EventContinue;
  int attempt = 0;
  std::string text;
  std::string url;
  Task task = TaskCopyApp;
  std::string error;
};

struct Effect {
  EffectKind kind = EffectRedeemLink;
  std::string console;
  std::string link;
  std::string url;
  int attempt = 0;
  std::string session;
  std::vector<Task> tasks;
  bool operator==(const Effect&) const = default;
};

struct TaskState {
  Status status = StatusPending;
  std::string detail;
  bool operator==(const TaskState&) const = default;
};

struct State {
  Entry entry;
  Step step = StepWelcome;
  std::string console;      // the console address in use
  std::string link;         // the link code still to redeem
  bool editing = false;     // the console-address form is shown (StepSignIn only)
  std::string draft;        // the form field's text
  std::string draft_error;  // the message under the field
  int attempt = 0;          // the current sign-in attempt
  Phase phase = PhaseIdle;
  std::string user_code;
  std::string approve_url;
  bool browser_opened = false;
  bool link_expired = false;  // a link code failed: approve instead
  std::string error;          // sign-in failure sentence, or set-up failure text
  std::string session;        // console session token until connected
  std::array<TaskState, kTaskCount> tasks{};
  std::string name;  // the machine's name on the console, once connected
  bool operator==(const State&) const = default;
};

struct Transition {
  State state;
  std::vector<Effect> effects;  // at most one
};

Transition Start(const Entry& entry);
Transition Next(const State& state, const Event& event);

// All four tasks are done.
bool allDone(const State& state);

}  // namespace vorn::macsetup
