// A small parser for the absolute web addresses this package handles: the
// parts of scheme://host[:port]/path?query#fragment, raw (not unescaped).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::macsetup {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // with the port, if any
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // The host name without the port.
  std::string Hostname() const;
  std::string String() const;
};

// nullopt for text with control characters, a scheme that is empty or
// malformed before the first ":", or a host with characters no host name or
// port may hold.
std::optional<URL> ParseURL(std::string_view text);

// Query parameters in name order, each with its values in the order given;
// pairs that cannot be decoded are dropped.
using Query = std::map<std::string, std::vector<std::string>>;
Query ParseQuery(std::string_view query);
// name=value pairs joined with "&", names sorted, form-encoded.
std::string EncodeQuery(const Query& query);

}  // namespace vorn::macsetup
