#include "internal/ghauth/exec.h"

#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace vorn::ghauth::detail {

Output Exec(const base::Context& ctx, const Command& cmd) {
  base::ProcessSpec spec;
  spec.argv = cmd.argv;
  std::vector<std::string> env = base::CurrentEnviron();
  for (const auto& entry : cmd.extra_env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    base::SetEnv(env, std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }
  spec.env = std::move(env);
  spec.own_process_group = false;
  spec.kill_grace = base::Duration::zero();
  spec.timeout = cmd.limit;
  spec.merge_stderr = cmd.combined;

  Output out;
  auto res = base::RunProcess(ctx, spec);
  if (!res) {
    out.cause = res.error().Message();
    return out;
  }
  out.ok = res->Success();
  out.text = TrimSpace(res->stdout_data);
  if (!out.ok) out.cause = res->StatusText();
  return out;
}

}  // namespace vorn::ghauth::detail
