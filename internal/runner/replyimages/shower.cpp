/*
 * Turns the picture references of each reply into a batch, and the batches into a chain of tasks.
 * Show publishes a batch's done event in pictures_ and starts a task that first waits on the event
 * it replaced. Settle can therefore wait on the newest event alone.
 */
#include "internal/runner/replyimages/shower.h"

namespace vorn::replyimages {

Shower::Shower(std::string worktree, Hooks hooks) : worktree_(std::move(worktree)), hooks_(std::move(hooks)) {}

Shower::~Shower() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (std::jthread& t : tasks) t.join();
}

void Shower::Show(std::string_view reply) {
  if (worktree_.empty()) return;
  std::vector<Reference> kept;
  for (Reference& ref : References(reply)) {
    // Marked at first sight, before any read: a path that fails to load is not tried again for a
    // later reply.
    if (shown_.insert(ref.path).second) kept.push_back(std::move(ref));
  }
  if (kept.empty()) return;
  base::Event done;
  std::lock_guard lock(mu_);
  std::optional<base::Event> before = std::exchange(pictures_, done);
  tasks_.emplace_back([this, kept = std::move(kept), before, done] {
    if (before) before->Wait();  // batches are shown in the order of the replies
    ShowBatch(kept);
    done.Close();
  });
}

void Shower::ShowBatch(const std::vector<Reference>& refs) {
  Places places = hooks_.places ? hooks_.places(worktree_) : MachinePlaces(worktree_);
  for (const Reference& ref : refs) {
    auto file = Locate(places, ref.path);
    // Catches different paths that lead to one file; a file is entered only after a successful
    // read.
    if (file && shown_files_.contains(*file)) continue;
    base::Result<protocol::ImagePayload> payload =
        file ? Read(*file, ref.caption, ref.path) : base::Result<protocol::ImagePayload>(base::Fail(file.error()));
    if (!payload) {
      hooks_.log("could not show the picture " + ref.path + ": " + payload.error().Message());
      continue;
    }
    shown_files_.insert(*file);
    hooks_.image(*payload);
  }
}

void Shower::Settle() const {
  std::optional<base::Event> pending;
  {
    std::lock_guard lock(mu_);
    pending = pictures_;
  }
  if (pending) pending->Wait();
}

}  // namespace vorn::replyimages
