// The runner's own skills for the coding agents, stored inside the
// executable and written into each agent's skills folder when the runner
// starts.
//
// A skill file carries the managed marker line "vorn-managed: true" in its
// front matter. A file without it has been taken over by the owner and is
// never written again; a managed file is replaced only when it differs from
// the stored one.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::nativeskills {

struct Skill {
  std::string name;     // the skill's folder name
  std::string content;  // its SKILL.md
};

// One file of the stored folder, by its path inside it ("skills/x/SKILL.md").
struct StoredFile {
  std::string_view path;
  std::string_view bytes;
};

// The files built into the executable from the skills folder of the tree.
std::span<const StoredFile> StoredFiles();

// The stored skills in name order: every folder of "skills" with a SKILL.md.
std::vector<Skill> Bundled();
// The same from the given stored files.
std::vector<Skill> BundledFrom(std::span<const StoredFile> files);

// Whether a skill file should be (re)written over what is there.
bool ShouldWrite(std::string_view existing, bool read, std::string_view skill);

// Writes every stored skill as <folder>/<name>/SKILL.md into each folder, in
// order; returns the first failure after trying every file.
base::Status Install(const std::vector<std::string>& folders);

// Writes one skill file when ShouldWrite says so: through a ".vorn-tmp" file
// beside it, renamed over it, mode 0644, its folder made when missing.
base::Status Write(const std::string& path, std::string_view skill);

}  // namespace vorn::nativeskills
