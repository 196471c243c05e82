/*
 * Scans the user's authorized_keys line by line and refuses when a line carries the console's key
 * comment. A missing file passes, while any other read failure refuses, so an unreadable file is
 * not mistaken for one without the key.
 */
#include "internal/chatcrypto/endpoint_access.h"

#include <string_view>
#include <vector>

#include "internal/base/files.h"

namespace vorn::chatcrypto {
namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(" \t\r\v\f", i);
    if (i == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r\v\f", i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

base::Status CheckEndpointAccess(const std::filesystem::path& home) {
  auto content = base::ReadFile(home / ".ssh" / "authorized_keys");
  if (!content) {
    if (base::IsNotExist(content.error())) return base::Ok();
    return base::Failf("could not inspect SSH access before enabling endpoint encryption");
  }
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and the last line would be read again for
    // ever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto fields = Fields(line);
    // The size test comes first because size() - 2 would wrap on a blank line.
    if (fields.size() >= 4 && fields[fields.size() - 2] == kConsoleSSHKeyComment) {
      return base::Failf(
          "remove the console-managed SSH key from this machine before pairing or starting endpoint encryption; "
          "the console must not retain access to its recovery key");
    }
  }
  return base::Ok();
}

}  // namespace vorn::chatcrypto
