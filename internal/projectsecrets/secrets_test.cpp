/*
 * Checks how secrets travel on a context, how they become environment entries, and which entries
 * are stripped for child processes.
 */
#include "internal/projectsecrets/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorn::projectsecrets {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Environment, SortedEntriesOfAPrivateCopy) {
  Values values = {{"B", "2"}, {"A", "1=x"}};
  auto ctx = WithValues(base::Background(), values);
  // Both edits come after WithValues, so neither the new name nor the changed value may show up
  // below.
  values["C"] = "3";
  values["A"] = "changed";
  EXPECT_THAT(Environment(ctx), ElementsAre("A=1=x", "B=2"));
  // Children of the run's context carry the same secrets.
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_THAT(Environment(child), ElementsAre("A=1=x", "B=2"));
  cancel();
}

TEST(Environment, EmptyWithoutSecrets) {
  EXPECT_THAT(Environment(base::Background()), IsEmpty());
  EXPECT_EQ(ValuesOf(base::Background()), nullptr);
}

TEST(StripRelayEnvironment, DropsOnlyRelayEntries) {
  // "RELAY_=z" goes because the bare prefix is enough; "MY_RELAY_URL" stays because the match is
  // at the start only.
  EXPECT_THAT(StripRelayEnvironment({"RELAY_URL=x", "PATH=/bin", "MY_RELAY_URL=y", "RELAY_=z"}),
              ElementsAre("PATH=/bin", "MY_RELAY_URL=y"));
}

}  // namespace
}  // namespace vorn::projectsecrets
