// Web previews: the local web site of a job, tunnelled through the relay.
//
// The console asks for a preview of one local port of one job; the manager
// checks that the job belongs to this machine and that the port answers, and
// shows the preview as ready in its snapshot. Each browser connection then
// arrives as a stream request: the manager dials the local port afresh and
// opens a WebSocket to the relay for that stream, and copies bytes both ways
// until either side ends. The runner only ever connects outwards.
//
// At most 8 previews (one per job) and 32 streams per preview. Nothing is
// reported about a stream; everything the console learns of a preview comes
// through the snapshot. Nothing is stored: a restart forgets every preview.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/frames.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/preview/tasks.h"
#include "internal/runner/tokens/tokens.h"

namespace vorn::preview {

struct Config {
  std::string relay_url;  // https or http
  std::string runner_id;
  // The bearer token of every stream; without one no stream opens.
  std::shared_ptr<tokens::Source> tokens;
  // Further certificate authorities trusted for the relay's wss address.
  std::string ca_file;
  // The local sites offered in the snapshot, asked at once and every 3 s;
  // may be empty.
  std::function<std::vector<protocol::PreviewSite>(const base::Context&)> sites;
};

// May this job be previewed here: an error says why not.
using AllowFunc = std::function<base::Status(const std::string& job_id)>;

class Manager {
 public:
  // Every preview lives inside ctx. Starts the site watcher when cfg.sites
  // is set.
  Manager(base::Context ctx, AllowFunc allow, Config cfg);
  // Closes.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts, replaces or stops the job's preview. Returns at once; refused
  // requests are ignored.
  void Request(const protocol::PreviewRequest& req);
  // Starts one stream of a ready preview. Returns at once, never blocks;
  // requests for unknown, unready or full previews are ignored.
  void Connect(const protocol::PreviewConnect& req);
  // The previews (an empty, present list when none) and the latest sites.
  protocol::RunnerPreviews Snapshot() const;
  // Ends every preview, stream and the site watcher, and waits for them. No
  // request is taken afterwards.
  void Close();

 private:
  struct Session;

  void RunPreview(const std::shared_ptr<Session>& s);
  void RunStream(const std::shared_ptr<Session>& s, const std::string& stream_id);
  // Why the job cannot be previewed on its port; "" when it can.
  std::string Prepare(const Session& s) const;
  void WatchSites(const base::Context& ctx);

  const base::Context ctx_;
  const AllowFunc allow_;
  const Config cfg_;
  base::CancelFunc stop_sites_;
  Tasks tasks_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by job id; guarded by mu_
  std::vector<protocol::PreviewSite> sites_;                  // guarded by mu_
  bool closed_ = false;                                       // guarded by mu_
};

// The WebSocket address of one stream: the relay address without trailing
// "/", https as wss and http as ws, then
// /runner/previews/<preview>/streams/<stream>.
std::string StreamURL(std::string relay_url, const std::string& preview_id, const std::string& stream_id);

}  // namespace vorn::preview
