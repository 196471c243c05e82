// Whether a folder holds a subfolder of interest, asked every few seconds by
// the loops that would otherwise walk every process (the load monitor's
// working-folder probe, the web-site finder): one stat of the folder tells
// while it has not changed.
#pragma once

#include <functional>
#include <string>

namespace vorn::sysload {

class Subfolders {
 public:
  // Whether folder holds a folder whose path passes accept. The answer is
  // kept behind the folder's stamp (making or removing an entry changes it)
  // once the folder has settled, since a change within one tick of the file
  // system's clock keeps the stamp; a folder that cannot be read holds none.
  // accept must depend on the path alone.
  bool Any(const std::string& folder, const std::function<bool(const std::string&)>& accept);

 private:
  std::string folder_, stamp_;
  bool any_ = false;
};

}  // namespace vorn::sysload
