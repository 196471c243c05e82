#include "internal/ghauth/status.h"

#include <re2/re2.h>

#include "internal/ghauth/login.h"

namespace vorn::ghauth {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* FindFold(const std::vector<std::string>& logins, std::string_view login) {
  for (const auto& l : logins) {
    if (EqualFold(l, login)) return &l;
  }
  return nullptr;
}

}  // namespace

bool Status::Has(std::string_view login) const { return FindFold(accounts, login) != nullptr; }

Status ParseStatus(std::string_view output) {
  static const RE2 logged_in(R"(Logged in to github\.com (?:account|as) ([A-Za-z0-9-]+))");
  static const RE2 active_marker(R"(Active account:\s*(true|false))");
  Status status;
  std::string current;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string login, flag;
    if (line.find("Failed") == std::string_view::npos && RE2::PartialMatch(line, logged_in, &login)) {
      current = login;
      status.accounts.push_back(login);
    } else if (line.find("Failed to log in") != std::string_view::npos) {
      current.clear();
    } else if (RE2::PartialMatch(line, active_marker, &flag)) {
      if (flag == "true" && !current.empty()) status.active = current;
    }
  }
  if (status.active.empty() && status.accounts.size() == 1) status.active = status.accounts.front();
  return status;
}

std::string Resolve(const Status& status, std::string_view preferred, std::string_view fallback) {
  if (const auto* l = FindFold(status.accounts, preferred)) return *l;
  if (const auto* l = FindFold(status.accounts, fallback)) return *l;
  return status.active;
}

}  // namespace vorn::ghauth
