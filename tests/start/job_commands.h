// The owner's delivery commands sent to a job through the relay stand-in as
// the console sends them, and the job's events read back as one line each,
// for the end-to-end tests of the delivery road.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn::e2e {

// What the fake claude prints for each of its turns from now on: a turn
// that replies text.
inline std::string ClaudeTurnReplying(const std::string& text) {
  const std::string quoted = *base::ToJSON(text);
  return R"({"type":"system","subtype":"init","session_id":"@SESSION@"})"
         "\n"
         R"({"type":"assistant","message":{"content":[{"type":"text","text":)" +
         quoted + "}]}}\n" + R"({"type":"result","subtype":"success","result":)" + quoted + "}\n";
}

// One line per event, as much as these tests compare.
inline std::string Line(const protocol::JobEvent& e) {
  const std::string& bytes = e.payload.bytes;
  if (e.type == protocol::EventType::kDelivery) {
    auto p = base::FromJSON<protocol::DeliveryPayload>(bytes);
    return fmt::format("delivery:{}:{}{}", p->action, p->stage, p->text.empty() ? "" : ":" + p->text);
  }
  if (e.type == protocol::EventType::kTool) {
    auto p = base::FromJSON<protocol::ToolPayload>(bytes);
    return fmt::format("tool:{}:{}", p->name, p->detail);
  }
  if (e.type == protocol::EventType::kLog) return "log:" + base::FromJSON<protocol::TextPayload>(bytes)->text;
  if (e.type == protocol::EventType::kError) return "error:" + base::FromJSON<protocol::ErrorPayload>(bytes)->message;
  if (e.type == protocol::EventType::kReminder) {
    auto p = base::FromJSON<protocol::ReminderPayload>(bytes);
    return fmt::format("reminder:{}:{}", p->kind, p->text);
  }
  if (e.type == protocol::EventType::kPR) {
    auto p = base::FromJSON<protocol::PRPayload>(bytes);
    return fmt::format("pr:{}{}{}", p->url, p->draft ? " draft" : "", p->ci.empty() ? "" : " ci=" + p->ci);
  }
  return std::string(e.type.text());
}

// Sends command to job and returns the lines of the events it brought
// ("git" events left out unless keep_git), once its run has closed the
// announcement (or, for an unannounced command, once stop_at appeared).
inline std::vector<std::string> SendCommand(relaystandin::RelayStandin& relay, const protocol::Job& job,
                                            const protocol::JobCommand& command, const std::string& command_id,
                                            RunningVorn& runner, bool keep_git = false, std::string_view stop_at = "") {
  const size_t from = JobEventsOf(relay, job.id).size();
  protocol::JobCommandFrame frame;
  frame.job = job;
  frame.command = command;
  frame.command_id = command_id;
  EXPECT_TRUE(relay.SendFrame(protocol::kFrameJobCommand, frame));
  const std::optional<std::string> action = protocol::DeliveryActionOf(command.kind);
  const auto lines = [&] {
    std::vector<std::string> out;
    const std::vector<protocol::JobEvent> events = JobEventsOf(relay, job.id);
    for (size_t i = from; i < events.size(); ++i) {
      if (keep_git || events[i].type != protocol::EventType::kGit) out.push_back(Line(events[i]));
    }
    return out;
  };
  const auto ended = [&] {
    for (const std::string& line : lines()) {
      if (action &&
          (line.starts_with("delivery:" + *action + ":done") || line.starts_with("delivery:" + *action + ":failed"))) {
        return true;
      }
      if (!stop_at.empty() && line.starts_with(stop_at)) return true;
    }
    return false;
  };
  EXPECT_TRUE(relay.WaitFor(ended, kDrivenWork)) << command.kind.text() << "\n" << runner.Stderr();
  return lines();
}

}  // namespace vorn::e2e
