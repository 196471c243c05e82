// The turn emitter's side of reply pictures: each reply that names new
// pictures starts a picture task that shows them (or logs why not) after the
// batches of earlier replies, off the task that reads the agent's output.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/event.h"
#include "internal/protocol/events.h"
#include "internal/runner/replyimages/replyimages.h"

namespace vorn::replyimages {

class Shower {
 public:
  struct Hooks {
    // Emits an "image" event.
    std::function<void(const protocol::ImagePayload&)> image;
    // Emits a "log" event (without waiting for pictures).
    std::function<void(const std::string& text)> log;
    // Where pictures may come from; MachinePlaces by default.
    std::function<Places(const std::string& worktree)> places;
  };

  // An empty worktree shows nothing and logs nothing.
  Shower(std::string worktree, Hooks hooks);
  // Waits for every picture task.
  ~Shower();
  Shower(const Shower&) = delete;
  Shower& operator=(const Shower&) = delete;

  // Called right after a reply's "assistant" event, from the one task that
  // emits replies; returns at once. A path already shown by this emitter is
  // skipped.
  void Show(std::string_view reply);
  // Waits until the pictures of every reply so far were dealt with; the
  // emitter's next reply, tool, plan or log event calls it first.
  void Settle() const;

 private:
  void ShowBatch(const std::vector<Reference>& refs);

  const std::string worktree_;
  const Hooks hooks_;
  std::set<std::string> shown_;        // used only by Show's caller
  std::set<std::string> shown_files_;  // used only by picture tasks, which never overlap

  mutable std::mutex mu_;
  std::optional<base::Event> pictures_;  // guarded by mu_: the newest batch's done signal
  std::vector<std::jthread> tasks_;      // guarded by mu_
};

}  // namespace vorn::replyimages
