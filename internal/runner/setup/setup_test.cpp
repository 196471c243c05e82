#include "internal/runner/setup/setup.h"

#include <gtest/gtest.h>

namespace vorn::setup {
namespace {

TEST(FriendlyName, PrefersComputerThenHostThenSystemName) {
  struct Case {
    std::string computer, host, system, want;
  } cases[] = {
      {"  Ada's MacBook \n", "ada.local", "darwin", "Ada's MacBook"},
      {" \t ", "studio.local", "darwin", "studio"},
      {"", " build-box ", "linux", "build-box"},
      {"", "192.168.1.20", "darwin", "My Mac"},
      {"", "fe80::1", "darwin", "My Mac"},
      {"", "10.0.0.1.local", "linux", "My computer"},
      {"", "1.2.3", "darwin", "1.2.3"},
      {"", ".local", "darwin", "My Mac"},
      {"", "", "linux", "My computer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FriendlyName(c.computer, c.host, c.system), c.want) << c.computer << "|" << c.host;
  }
}

}  // namespace
}  // namespace vorn::setup
