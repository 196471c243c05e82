#include "internal/workers/codex/app_server.h"

#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/base/defer.h"
#include "internal/base/json.h"
#include "internal/base/mailbox.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/workers/versions.h"

namespace vorn::codex {
namespace {

// A message of the copy exchange (JSON-RPC 2.0).
struct RpcMessage {
  std::string jsonrpc = "2.0";
  int64_t id = 0;  // 0: a notification
  std::string method;
  base::RawJSON params;  // empty: no params
};
VORN_RECORD(RpcMessage, ALWAYS(jsonrpc), OMIT_EMPTY(id), ALWAYS(method), OMIT_EMPTY(params));

// A message of the rate-limit exchange, which carries no jsonrpc member.
struct PlainMessage {
  int64_t id = 0;  // 0: a notification
  std::string method;
  base::RawJSON params;
};
VORN_RECORD(PlainMessage, OMIT_EMPTY(id), ALWAYS(method), ALWAYS(params));

struct RpcError {
  std::string message;
};
VORN_RECORD(RpcError, ALWAYS(message));

// An answer of either exchange.
struct RpcAnswer {
  std::optional<int64_t> id;
  base::RawJSON result;
  std::optional<RpcError> error;
};
VORN_RECORD(RpcAnswer, ALWAYS(id), ALWAYS(result), ALWAYS(error));

struct ForkedThread {
  std::string id;
};
VORN_RECORD(ForkedThread, ALWAYS(id));

struct ForkResult {
  ForkedThread thread;
};
VORN_RECORD(ForkResult, ALWAYS(thread));

struct RpcWindow {
  double usedPercent = 0;
  int64_t windowDurationMins = 0;
  int64_t resetsAt = 0;  // Unix seconds
};
VORN_RECORD(RpcWindow, ALWAYS(usedPercent), ALWAYS(windowDurationMins), ALWAYS(resetsAt));

struct RpcLimit {
  std::string limitId;
  std::optional<std::string> limitName;
  std::optional<RpcWindow> primary;
  std::optional<RpcWindow> secondary;
  std::string planType;
};
VORN_RECORD(RpcLimit, ALWAYS(limitId), ALWAYS(limitName), ALWAYS(primary), ALWAYS(secondary), ALWAYS(planType));

struct RateLimitsResult {
  std::optional<RpcLimit> rateLimits;
  std::map<std::string, std::optional<RpcLimit>> rateLimitsByLimitId;
};
VORN_RECORD(RateLimitsResult, ALWAYS(rateLimits), ALWAYS(rateLimitsByLimitId));

std::string ClientInfo(std::string_view name) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("clientInfo");
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("version");
  w.String("1");
  w.EndObject();
  w.EndObject();
  return w.Take().value_or("{}");
}

// One message as a line; the records above always have a JSON form.
template <class Message>
std::string Line(const Message& message) {
  return base::ToJSON(message).value_or("{}") + "\n";
}

// The answer's error as an error value.
base::Error AnswerError(const RpcError& error) {
  if (error.message.empty()) return base::Error("codex app-server answered with an error without a message");
  return base::Error(error.message);
}

std::optional<RpcAnswer> DecodeAnswer(std::string_view line) {
  auto answer = base::FromJSON<RpcAnswer>(line);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

void AddWindows(std::vector<workers::UsageWindow>& out, const std::string& prefix, const RpcLimit& limit) {
  for (const std::optional<RpcWindow>* w : {&limit.primary, &limit.secondary}) {
    if (!*w) continue;
    workers::UsageWindow window{.label = prefix + workers::WindowLabel((*w)->windowDurationMins),
                                .used_percent = (*w)->usedPercent,
                                .window_minutes = (*w)->windowDurationMins};
    if ((*w)->resetsAt > 0) window.resets_at = base::Time{.unix_sec = (*w)->resetsAt};
    out.push_back(std::move(window));
  }
}

// The child of one exchange, read line by line. Lines arrive through a
// mailbox filled on the process's reading thread; a waiter owns the wait
// for the child, bound to the exchange's limit, and closes the mailbox
// once the output has ended.
class AppServer {
 public:
  // nullopt in the mailbox: a line longer than the limit was skipped.
  using Lines = base::Mailbox<std::optional<std::string>>;

  static base::Result<std::unique_ptr<AppServer>> Start(const base::Context& limit,
                                                        const AppServerCommand& command, size_t max_line) {
    auto lines = std::make_shared<Lines>();
    base::ProcessSpec spec;
    spec.argv = command.argv;
    spec.dir = command.dir;
    spec.env = command.env;
    spec.interactive_stdin = true;
    spec.keep_output = false;
    spec.kill_group_on_exit = true;
    spec.kill_grace = base::Duration::zero();
    spec.max_line = max_line;
    spec.on_stdout_line = [lines](std::string_view line) { (void)lines->Put(std::string(line)); };
    spec.on_stdout_dropped = [lines] { (void)lines->Put(std::nullopt); };
    VORN_ASSIGN_OR_RETURN(std::unique_ptr<base::Process> proc, base::Process::Start(spec));
    auto server = std::unique_ptr<AppServer>(new AppServer(limit, std::move(proc), std::move(lines)));
    server->max_line_mib_ = max_line / (1024 * 1024);
    return server;
  }

  ~AppServer() { Stop(); }

  // Queues bytes for the child. A child that has already closed its input
  // can answer nothing more, but what it printed before is still read, and
  // the exchange then reports the missing answer rather than the write.
  void Write(std::string_view bytes) { (void)proc_->Write(bytes); }

  // The next line; nullopt once the output has ended; an error for a line
  // over the limit, after which nothing more is read.
  base::Result<std::optional<std::string>> Next() {
    if (cut_) return std::optional<std::string>();
    auto item = lines_->Take(base::Background());  // the waiter always closes it
    if (!item) return std::optional<std::string>();
    if (!*item) {
      cut_ = true;
      return base::Failf("app-server wrote a line longer than {} MiB", max_line_mib_);
    }
    return std::move(*item);
  }

  // Closes the child's input, kills it and waits for it.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    proc_->CloseStdin();
    (void)proc_->Kill();  // fails only once it was reaped
    if (waiter_.joinable()) waiter_.join();
  }

 private:
  AppServer(const base::Context& limit, std::unique_ptr<base::Process> proc, std::shared_ptr<Lines> lines)
      : proc_(std::move(proc)), lines_(std::move(lines)) {
    waiter_ = std::jthread([this, limit] {
      (void)proc_->Wait(limit);
      lines_->Close();
    });
  }

  std::unique_ptr<base::Process> proc_;
  std::shared_ptr<Lines> lines_;
  std::jthread waiter_;
  size_t max_line_mib_ = 0;
  bool cut_ = false;
  bool stopped_ = false;
};

// The rate-limit exchange's client: requests out, answers in by id.
class RpcClient {
 public:
  explicit RpcClient(AppServer& server) : server_(server) {}

  base::Result<base::RawJSON> Call(int64_t id, std::string method, std::string params) {
    server_.Write(Line(PlainMessage{id, std::move(method), {std::move(params)}}));
    for (;;) {
      VORN_ASSIGN_OR_RETURN(std::optional<std::string> line, server_.Next());
      if (!line) return base::Failf("app-server closed before answering");
      std::optional<RpcAnswer> answer = DecodeAnswer(*line);
      if (!answer || answer->id != id) continue;
      if (answer->error) return base::Fail(AnswerError(*answer->error));
      return std::move(answer->result);
    }
  }

  void Notify(std::string method, std::string params) {
    server_.Write(Line(PlainMessage{0, std::move(method), {std::move(params)}}));
  }

 private:
  AppServer& server_;
};

}  // namespace

std::string ForkRequests(const std::string& thread_id) {
  base::JsonWriter params;
  params.BeginObject();
  params.Key("excludeTurns");
  params.Bool(true);
  params.Key("threadId");
  params.String(thread_id);
  params.EndObject();
  return Line(RpcMessage{.id = 1, .method = "initialize", .params = {ClientInfo("vorn")}}) +
         Line(RpcMessage{.method = "initialized"}) +
         Line(RpcMessage{.id = 2, .method = "thread/fork", .params = {params.Take().value_or("{}")}});
}

std::optional<base::Result<std::string>> ParseForkReply(std::string_view line) {
  std::optional<RpcAnswer> answer = DecodeAnswer(line);
  if (!answer || answer->id != 2) return std::nullopt;
  if (answer->error) return base::Result<std::string>(base::Fail(AnswerError(*answer->error)));
  auto result = base::FromJSON<ForkResult>(answer->result.bytes);
  if (result && !result->thread.id.empty()) return base::Result<std::string>(result->thread.id);
  return base::Result<std::string>(base::Failf("codex forked the conversation but gave no id for it"));
}

base::Result<workers::Usage> ParseRateLimits(std::string_view result) {
  auto decoded = base::FromJSON<RateLimitsResult>(result);
  if (!decoded || !decoded->rateLimits) return base::Failf("codex returned no rate limits");
  const RpcLimit& main = *decoded->rateLimits;
  workers::Usage usage{.plan = main.planType};
  AddWindows(usage.windows, "", main);
  for (const auto& [key, limit] : decoded->rateLimitsByLimitId) {
    if (!limit || key == main.limitId) continue;
    const std::string name = limit->limitName && !limit->limitName->empty() ? *limit->limitName : key;
    AddWindows(usage.windows, name + " ", *limit);
  }
  return usage;
}

base::Result<std::string> ForkThread(const base::Context& ctx, const AppServerCommand& command,
                                     const std::string& thread_id) {
  auto [limit, cancel] = base::WithTimeout(ctx, kForkLimit);
  base::Defer release([&] { cancel(); });
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<AppServer> server, AppServer::Start(limit, command, kForkMaxLine));
  server->Write(ForkRequests(thread_id));
  for (;;) {
    auto line = server->Next();
    if (!line || !*line) break;
    if (auto reply = ParseForkReply(**line)) return std::move(*reply);
  }
  server->Stop();
  if (limit.IsDone()) {
    return base::Failf("codex app-server did not answer within {}", base::FormatDuration(kForkLimit));
  }
  return base::Failf("codex app-server ended without forking the conversation");
}

base::Result<workers::Usage> ReadRateLimits(const base::Context& ctx, const AppServerCommand& command) {
  auto [limit, cancel] = base::WithTimeout(ctx, kUsageLimit);
  base::Defer release([&] { cancel(); });
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<AppServer> server, AppServer::Start(limit, command, kUsageMaxLine));
  RpcClient client(*server);
  if (auto init = client.Call(1, "initialize", ClientInfo("quorvane")); !init) {
    return base::Fail(base::Wrap(init.error(), "codex app-server"));
  }
  client.Notify("initialized", "{}");
  auto result = client.Call(2, "account/rateLimits/read", "{}");
  if (!result) return base::Fail(base::Wrap(result.error(), "codex rate limits"));
  return ParseRateLimits(result->bytes);
}

}  // namespace vorn::codex
