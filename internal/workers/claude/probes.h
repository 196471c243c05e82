// Whether the installed Claude Code takes --prompt-suggestions, asked of its
// help text once per installed program file.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace vorn::claude {

class SuggestionProbe {
 public:
  // Whether program (a name on PATH or a path) mentions
  // "--prompt-suggestions" in its "--help" output, successful or not. The
  // answer is kept per resolved path and modification time, so a replaced
  // program is asked again and an unchanged one never. A program that is
  // not found, or whose file cannot be read, answers no without being kept.
  // The lock is held while the program runs: concurrent callers wait for
  // one probe.
  bool Suggests(const std::string& program);

 private:
  std::mutex mu_;
  std::map<std::string, bool> answers_;  // guarded by mu_
};

// The probe kept for this process.
bool ClaudeSuggests(const std::string& program);

}  // namespace vorn::claude
