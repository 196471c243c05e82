#include "cmd/vorn/login.h"

#include <gtest/gtest.h>

namespace vorn::cmd {
namespace {

// An owner who gave an address is asked to check it; one who gave none (the
// development console is the default) is asked for one.
TEST(ExplainLinkFailure, AsksToCheckTheAddressGivenOrToGiveOne) {
  const base::Error unreachable = base::Errorf("reach https://c.example: could not resolve host");
  EXPECT_EQ(ExplainLinkFailure("https://c.example/", unreachable, true).Message(),
            "no console answered at https://c.example (could not resolve host); check the address you gave with "
            "--server");
  const base::Error refused = base::Errorf("reach {}: connection refused", kDevConsoleURL);
  EXPECT_EQ(ExplainLinkFailure(kDevConsoleURL, refused, false).Message(),
            "no console answered at http://localhost:3000 (connection refused); give its address with --server");
  const base::Error other = base::Errorf("the console refused the link");
  EXPECT_EQ(ExplainLinkFailure("https://c.example", other, true).Message(), "the console refused the link");
}

}  // namespace
}  // namespace vorn::cmd
