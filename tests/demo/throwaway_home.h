// A throw-away home and git project for running the real `vorn start` against
// the local console and relay stand-ins: used by the demo and the benchmarks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"

namespace vorn::throwaway {

// git in dir, committing as a fixed made-up author.
inline base::Status Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir});
  std::vector<std::string> env = base::CurrentEnviron();
  for (const char* kv : {"GIT_AUTHOR_NAME=vorn", "GIT_AUTHOR_EMAIL=vorn@example.invalid", "GIT_COMMITTER_NAME=vorn",
                         "GIT_COMMITTER_EMAIL=vorn@example.invalid"}) {
    const std::string s = kv;
    base::SetEnv(env, s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
  }
  VORN_ASSIGN_OR_RETURN(base::ProcessResult r,
                        base::RunProcess(base::Background(), {.argv = args, .env = env, .merge_stderr = true}));
  if (!r.Success()) return base::Failf("git {}: {}", args[3], r.stdout_data);
  return base::Ok();
}

// tmp/project, a git project with one commit, allowed as `label`; tmp/home
// with credentials for the stand-ins (runner "run_<label>" named `name`) and
// runner.json.
inline base::Status Prepare(const testutil::TempDir& tmp, const standin::Console& console,
                            const relaystandin::RelayStandin& relay, const std::string& label,
                            const std::string& name) {
  const std::string project = tmp.str() + "/project";
  std::filesystem::create_directories(project);
  VORN_RETURN_IF_ERROR(Git(project, {"init", "-q", "-b", "main"}));
  tmp.Write("project/README.md", "A project for the vorn " + label + ".\n");
  VORN_RETURN_IF_ERROR(Git(project, {"add", "README.md"}));
  VORN_RETURN_IF_ERROR(Git(project, {"commit", "-q", "-m", "First commit"}));
  const std::string home = tmp.str() + "/home";
  VORN_RETURN_IF_ERROR(credentials::Save(home + "/credentials.json",
                                         {.server_url = console.URL(),
                                          .relay_url = relay.URL(),
                                          .runner_credential = standin::Console::kRunnerCredential,
                                          .runner_id = "run_" + label,
                                          .runner_name = name}));
  localconfig::Config config = localconfig::Default();
  config.repos = {{label, project}};
  return localconfig::Save(home + "/runner.json", config);
}

}  // namespace vorn::throwaway
