// Terminal chats linked to jobs: importing one, its history, and following
// its transcript so that turns typed in the terminal show in the job.
#include <future>
#include <utility>

#include "internal/base/defer.h"
#include "internal/runner/executor/actor.h"
#include "internal/runner/executor/executor.h"
#include "internal/runner/workspace/interfaces.h"

namespace vorn::executor {
namespace {

// The one answer of a mirror batch. An envelope dropped unanswered (an
// actor that stopped first) answers no when its last copy goes, so the
// follow loop never waits for an actor that is gone.
class Answer {
 public:
  std::future<bool> Future() { return promise_.get_future(); }
  void Set(bool v) {
    if (!set_.exchange(true)) promise_.set_value(v);
  }
  ~Answer() { Set(false); }

 private:
  std::promise<bool> promise_;
  std::atomic<bool> set_{false};
};

}  // namespace

chatfollow::Follower::Options Executor::FollowerOptions(std::shared_ptr<chatfollow::FollowStore> store) {
  chatfollow::Follower::Options o;
  o.store = std::move(store);
  o.clock = clock_;
  o.period = timings_.follow_period;
  o.quiet = timings_.follow_quiet;
  o.parse = chats_.parse;
  if (!o.parse) {
    // Without a reader a follow only keeps its place.
    o.parse = [](const std::string&, std::string_view) { return std::vector<chatfollow::ChatItem>{}; };
  }
  o.mirror = [this](const std::string& job_id, const std::vector<chatfollow::ChatItem>& items, int64_t from,
                    int64_t to) { return MirrorTerminalTurns(job_id, items, from, to); };
  if (journal_) {
    o.linked.job_ids = [journal = journal_] { return journal->JobIDs(); };
    o.linked.load_job = [journal = journal_](const std::string& job_id) { return journal->LoadJob(job_id); };
  }
  o.linked.bound_session = chats_.bound_session;
  if (chats_.locate) {
    o.linked.locate = [locate = chats_.locate](const std::string& agent,
                                               const std::string& session_id) -> base::Result<std::string> {
      VORN_ASSIGN_OR_RETURN(chatimport::Chats::Located located, locate(agent, session_id));
      return located.path;
    };
  }
  return o;
}

void Executor::FollowChats(const base::Context& ctx) { follower_->Run(ctx); }

bool Executor::MirrorTerminalTurns(const std::string& job_id, const std::vector<chatfollow::ChatItem>& items,
                                   int64_t from, int64_t to) {
  // A follow whose job is known neither here nor in the journal is never
  // mirrored: its events would belong to no job.
  if (!HasActor(job_id) && (!journal_ || !journal_->LoadJob(job_id))) return false;
  auto answer = std::make_shared<Answer>();
  std::future<bool> answered = answer->Future();
  Envelope envelope;
  envelope.in.kind = InputKind::kMirror;
  envelope.mirror = MirrorBatch{items, from, to};
  envelope.replied = [answer](bool ok) { answer->Set(ok); };
  answer.reset();
  Send(job_id, std::move(envelope));
  return answered.get();
}

bool Executor::CommitMirror(const std::string& job_id, const MirrorBatch& batch) {
  return follower_->CommitMirror(job_id, batch.items, batch.from, batch.to, [&](const chatfollow::Event& event) {
    EmitJSON(job_id, event.type, event.payload);
  });
}

base::Result<std::string> Executor::ImportSpace(const base::Context& ctx, const protocol::Job& job) {
  VORN_ASSIGN_OR_RETURN(std::string checkout, Config().ResolveRepo(job.repo));
  const auto* spaces = dynamic_cast<const workspace::ContinuationSpaces*>(spaces_.get());
  chatimport::FolderFacts facts{.job_id = job.id, .continues_from = job.continues_from,
                                .worktree_mode = job.worktree_mode};
  if (spaces) {
    facts.has_folder = spaces->Existing(job.id).present;
    if (auto own = spaces->Record(job.id)) {
      facts.removed = own->removed;
      facts.adopted_from = own->adopted_from;
    }
    if (!job.continues_from.empty()) {
      if (auto source = spaces->Record(job.continues_from)) facts.source_continued_to = source->continued_to;
    }
  }
  switch (chatimport::ChooseFolder(facts)) {
    case chatimport::FolderChoice::kFirstTurn:
      return PrepareSpace(ctx, checkout, true, job);
    case chatimport::FolderChoice::kOwn:
      return PrepareSpace(ctx, checkout, false, job);
    case chatimport::FolderChoice::kFinishHandOver:
      break;
  }
  if (!spaces) return PrepareSpace(ctx, checkout, false, job);
  // The source was already handed to this job: finish moving its folder,
  // holding its lock so nothing runs in it meanwhile.
  VORN_ASSIGN_OR_RETURN(joblock::Release release, LockJob(ctx, job.continues_from));
  base::Defer unlock([&] { release(); });
  return spaces->Adopt(checkout, job.continues_from, job.id);
}

base::Status Executor::ImportChat(const base::Context& ctx, const std::string& session_id, const protocol::Job& job) {
  if (!chats_.locate || !chats_.bind) return base::Failf("{}", chatimport::kNoChats);
  VORN_ASSIGN_OR_RETURN(std::string worktree, ImportSpace(ctx, job));
  chatimport::Hooks hooks;
  hooks.emit = [this, &job](const chatfollow::Event& event) { EmitJSON(job.id, event.type, event.payload); };
  hooks.follow = [this](const std::string& job_id, const std::string& agent, const std::string& path) {
    follower_->Start(job_id, agent, path);
  };
  hooks.log = log_;
  return chatimport::ImportChat(chats_, hooks, job, session_id, worktree);
}

base::Status Executor::LoadHistory(const protocol::Job& job) {
  chatimport::Hooks hooks;
  hooks.emit = [this, &job](const chatfollow::Event& event) { EmitJSON(job.id, event.type, event.payload); };
  hooks.log = log_;
  return chatimport::LoadHistory(chats_, hooks, job);
}

std::string Executor::Preamble(const std::string& worktree, const protocol::Job& job) const {
  if (job.origin != protocol::kOriginTerminal) return "";
  return chatimport::Preamble(job, worktree, Config().ResolveRepo(job.repo));
}

}  // namespace vorn::executor
