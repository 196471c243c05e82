// GitHub logins and the fixed addresses of GitHub's public site.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::ghauth {

// The host of GitHub's web site, where git over HTTPS and gh sign-ins live.
inline constexpr std::string_view kWebHost = "github.com";
// The HTTPS origin of the web host.
inline constexpr std::string_view kWebOrigin = "https://github.com";
// The domain of GitHub's no-reply commit addresses.
inline constexpr std::string_view kNoreplyDomain = "users.noreply.github.com";

// A letter or digit followed by up to 38 letters, digits or hyphens.
bool ValidLogin(std::string_view login);

// GitHub's no-reply commit address of an account: "<id>+<login>@<domain>".
std::string NoreplyEmail(int64_t id, std::string_view login);

}  // namespace vorn::ghauth
