#include "internal/base/error.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

const Error& ErrGone() {
  static const Error err = Error::Sentinel("gone");
  return err;
}

struct Code {
  int value = 0;
};

// A failure with a sentinel cause and a typed detail, so the tests can tell
// whether the chain survived being passed on.
Error Chained() { return Wrap(Error::WithDetail("gone", Code{7}), "load x"); }

Status Check(bool ok, int& calls) {
  ++calls;
  if (ok) return Ok();
  return Fail(Wrap(ErrGone(), "check"));
}

Result<std::unique_ptr<int>> Make(bool ok, int& calls) {
  ++calls;
  if (!ok) return Fail(Chained());
  return std::make_unique<int>(42);
}

// The same macro body inside a Status function and a Result<T> function.
Status PassStatus(bool ok, int& calls) {
  VORN_RETURN_IF_ERROR(Check(ok, calls));
  VORN_RETURN_IF_ERROR(Make(ok, calls));  // a Result's value is dropped
  return Ok();
}

Result<int> PassIntoResult(bool ok, int& calls) {
  VORN_RETURN_IF_ERROR(Check(ok, calls));
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<int> p, Make(ok, calls));  // move-only value
  VORN_ASSIGN_OR_RETURN(auto second, Make(ok, calls));             // two on one scope
  return *p + *second;
}

template <class A, class B>
Result<B> Second(bool ok, A, B b) {
  if (!ok) return Fail(Chained());
  return b;
}

Result<std::string> AssignExisting(bool ok) {
  std::map<std::string, int> seen;
  // The expression may hold bare commas; the target may be an existing lvalue.
  VORN_ASSIGN_OR_RETURN(seen["a"], Second<int, int>(ok, 1, 2));
  return std::to_string(seen["a"]);
}

TEST(ErrorMacrosTest, PassTheErrorOnUnchangedAndEvaluateOnce) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "success" : "failure");
    int calls = 0;
    Status st = PassStatus(ok, calls);
    EXPECT_EQ(st.has_value(), ok);
    EXPECT_EQ(calls, ok ? 2 : 1);
    if (!ok) {
      EXPECT_EQ(st.error().Message(), "check: gone");
      EXPECT_TRUE(Is(st.error(), ErrGone()));
    }

    calls = 0;
    Result<int> r = PassIntoResult(ok, calls);
    EXPECT_EQ(calls, ok ? 3 : 1);
    if (ok) {
      EXPECT_EQ(r.value(), 84);
    }

    Result<std::string> a = AssignExisting(ok);
    if (ok) {
      EXPECT_EQ(a.value(), "2");
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), "load x: gone");
      ASSERT_NE(As<Code>(a.error()), nullptr);
      EXPECT_EQ(As<Code>(a.error())->value, 7);
    }
  }
}

TEST(ResultTest, BehavesAsTheExpectedItWraps) {
  Result<int> r = 5;
  EXPECT_EQ(r, 5);
  r = Fail(Error("bad"));
  EXPECT_FALSE(r);
  r = 6;
  EXPECT_EQ(*r, 6);
  // A plain std::expected converts.
  Result<std::string> text = std::expected<std::string, Error>("6");
  EXPECT_EQ(text.value(), "6");
  Status st;
  EXPECT_TRUE(st);
  Result<std::string> empty;
  EXPECT_EQ(empty.value(), "");
}

}  // namespace
}  // namespace vorn::base
