#include "internal/base/order_name.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorn::base {
namespace {

TEST(OrderNameTest, RoundTripsEveryOrder) {
  for (int64_t order : {int64_t{0}, int64_t{42}, int64_t{1'700'000'000'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    const std::string name = OrderName(order);
    EXPECT_EQ(name.size(), 25u) << name;
    EXPECT_EQ(ParseOrderName(name), order) << name;
  }
  EXPECT_EQ(OrderName(42), "00000000000000000042.json");
}

TEST(OrderNameTest, OnlyTheWrittenFormIsAnOrder) {
  const char* refused[] = {
      "-0000000000000000005.json",   // a sign
      "+0000000000000000005.json",   // a sign
      "-5.json",                     // a sign, and short
      "5.json",                      // too few digits
      "0000000000000000005.json",    // nineteen digits
      "000000000000000000005.json",  // twenty-one digits
      "99999999999999999999.json",   // beyond 64 bits
      "0000000000000000000a.json",   // not a digit
      " 0000000000000000005.json",   // a space
      "00000000000000000005.json.tmp",
      ".00000000000000000005.json.tmp",
      "00000000000000000005.JSON",
      "00000000000000000005",
      ".json",
      "",
  };
  for (const char* name : refused) EXPECT_EQ(ParseOrderName(name), std::nullopt) << name;
}

}  // namespace
}  // namespace vorn::base
