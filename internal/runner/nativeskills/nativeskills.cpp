/*
 * Picks the skills out of the files built into the executable and writes them into the agents'
 * folders. BundledFrom turns stored paths into named skills, Install pairs each of them with each
 * folder, and Write reads the file in place and lets ShouldWrite decide before replacing it
 * atomically.
 */
#include "internal/runner/nativeskills/nativeskills.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/base/files.h"

namespace vorn::nativeskills {
namespace {

constexpr std::string_view kFolder = "skills/";
constexpr std::string_view kSkillFile = "SKILL.md";
// The newlines on both sides make it match a whole line only, and never the first line of a file.
constexpr std::string_view kMarker = "\nvorn-managed: true\n";

}  // namespace

std::vector<Skill> BundledFrom(std::span<const StoredFile> files) {
  std::map<std::string, std::string> by_name;  // name order
  for (const StoredFile& f : files) {
    if (!f.path.starts_with(kFolder)) continue;
    const std::string_view rest = f.path.substr(kFolder.size());
    const size_t slash = rest.find('/');
    // What is left must be exactly "<name>/SKILL.md": "e/f/SKILL.md" fails because "f/SKILL.md"
    // follows its first slash.
    if (slash == std::string_view::npos || slash == 0 || rest.substr(slash + 1) != kSkillFile) continue;
    by_name[std::string(rest.substr(0, slash))] = std::string(f.bytes);
  }
  std::vector<Skill> skills;
  for (auto& [name, content] : by_name) skills.push_back({name, std::move(content)});
  return skills;
}

std::vector<Skill> Bundled() { return BundledFrom(StoredFiles()); }

bool ShouldWrite(std::string_view existing, bool read, std::string_view skill) {
  if (!read) return true;
  if (existing.find(kMarker) == std::string_view::npos) return false;  // the owner's now
  return existing != skill;
}

base::Status Write(const std::string& path, std::string_view skill) {
  auto existing = base::ReadFile(path);
  if (!ShouldWrite(existing ? *existing : "", existing.has_value(), skill)) return base::Ok();
  const std::filesystem::path target(path);
  VORN_RETURN_IF_ERROR(base::MkdirAll(target.parent_path(), 0755));
  base::AtomicOptions options;
  options.mode = 0644;
  options.temp_name = target.filename().string() + ".vorn-tmp";
  options.sync_file = false;
  options.sync_dir = false;
  return base::WriteFileAtomic(target, skill, options);
}

base::Status Install(const std::vector<std::string>& folders) {
  base::Status first = base::Ok();
  const std::vector<Skill> skills = Bundled();
  for (const std::string& folder : folders) {
    for (const Skill& skill : skills) {
      const std::string path = (std::filesystem::path(folder) / skill.name / kSkillFile).string();
      // Only the first failure is kept, and the loops go on so that one bad folder does not hold
      // up the others.
      if (base::Status st = Write(path, skill.content); !st && first) first = st;
    }
  }
  return first;
}

}  // namespace vorn::nativeskills
