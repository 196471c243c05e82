/*
 * Checks cancellation, causes, deadlines, values, detaching and context-aware sleep by deriving
 * small trees from Background(), ending one node and seeing which others ended and with what
 * error. Waits on events are bounded by kLong, so a lost wake-up shows as a failed expectation,
 * not a hang. Cancel functions are often called after the outcome is settled, which also exercises
 * late and repeated calls.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

// An upper bound, not an expected duration: waits return once the event closes, so the full time
// is spent only on failure.
constexpr auto kLong = 30s;

// The ASSERT leaves only this helper, not the calling test, but it keeps st.error() from being
// read on a success, which is undefined. Is() matches by identity, so another error with the same
// text does not pass.
void ExpectErr(const Status& st, const Error& sentinel) {
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), sentinel)) << st.error().Message();
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.IsDone());
  // Err() and Cause() yield a Status, so has_value() here means no error yet.
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_TRUE(bg.Cause().has_value());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_EQ(bg.Value("k"), nullptr);
}

TEST(ContextTest, SentinelTexts) {
  EXPECT_EQ(Canceled().Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value link between child and grandchild has no cancel function of its own, so cancellation
  // has to pass through it.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, "k", 1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  ExpectErr(grandchild.Err(), Canceled());

  cancel_parent();
  EXPECT_TRUE(sibling.Done().WaitFor(kLong));
  ExpectErr(sibling.Err(), Canceled());
  cancel_parent();  // twice is harmless
  cancel_sibling();
  cancel_grandchild();
}

TEST(ContextTest, CauseIsKeptAndPassedToChildren) {
  Error boom = Error::Sentinel("boom");
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(boom);
  cancel(Error("later causes are ignored"));
  ExpectErr(ctx.Err(), Canceled());
  ExpectErr(ctx.Cause(), boom);
  ExpectErr(child.Err(), Canceled());
  ExpectErr(child.Cause(), boom);

  // A plain cancel's cause is the error itself.
  auto [plain, cancel_plain] = WithCancel(Background());
  EXPECT_TRUE(plain.Cause().has_value());
  cancel_plain();
  ExpectErr(plain.Cause(), Canceled());
  cancel_child();
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  Error why = Error::Sentinel("why");
  auto [parent, cancel] = WithCancelCause(Background());
  cancel(why);
  // The parent has already ended, so creation itself must pick up its state. The one-hour limit
  // must not replace the inherited error.
  auto [child, c1] = WithCancel(parent);
  auto [timed, c2] = WithTimeout(parent, 1h);
  for (const Context& c : {child, timed}) {
    EXPECT_TRUE(c.IsDone());
    ExpectErr(c.Err(), Canceled());
    ExpectErr(c.Cause(), why);
  }
  c1();
  c2();
}

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.Done().WaitFor(kLong));
  // Guards against early firing: the child has ended, so the clock must have reached the deadline.
  EXPECT_GE(std::chrono::steady_clock::now(), *ctx.Deadline());
  ExpectErr(ctx.Err(), DeadlineExceeded());
  ExpectErr(ctx.Cause(), DeadlineExceeded());
  ExpectErr(child.Err(), DeadlineExceeded());
  cancel();  // after the deadline it changes nothing
  ExpectErr(ctx.Err(), DeadlineExceeded());
  cancel_child();
}

TEST(ContextTest, DeadlinesFireInOrderAndCancelledOnesDoNot) {
  auto [late, cancel_late] = WithTimeout(Background(), 1h);
  auto [early, cancel_early] = WithTimeout(Background(), 10ms);
  // Each timer here is due before those already pending. This one is due about 5 ms ahead of
  // early, so a Canceled error after early has fired shows the deadline did not overwrite the
  // cancellation.
  auto [gone, cancel_gone] = WithTimeout(Background(), 5ms);
  cancel_gone();
  EXPECT_TRUE(early.Done().WaitFor(kLong));
  ExpectErr(early.Err(), DeadlineExceeded());
  ExpectErr(gone.Err(), Canceled());
  EXPECT_FALSE(late.IsDone());
  cancel_late();
  cancel_early();
}

TEST(ContextTest, PastDeadlineIsDoneAtOnceAndLaterDeadlineKeepsParents) {
  auto [past, c1] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.IsDone());
  ExpectErr(past.Err(), DeadlineExceeded());

  // A "forever" timeout must not wrap around into the past.
  auto [forever, c4] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.IsDone());
  c4();

  auto [parent, c2] = WithTimeout(Background(), 1h);
  // The nearer limit wins: asking for 2h under a 1h parent leaves 1h.
  auto [child, c3] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  c1();
  c2();
  c3();
}

TEST(ContextTest, ValuesChainAndShadow) {
  // The string is built explicitly because any_cast needs the exact stored type, which a bare
  // literal would not give.
  Context a = WithValue(Background(), "user", std::string("ann"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, "user", std::string("bob"));
  Context d = WithValue(c, "other", 7);
  ASSERT_NE(d.Value("user"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*d.Value("user")), "bob");
  EXPECT_EQ(std::any_cast<std::string>(*b.Value("user")), "ann");
  EXPECT_EQ(std::any_cast<int>(*d.Value("other")), 7);
  // Lookups go only towards the root, and "other" was added below c.
  EXPECT_EQ(c.Value("other"), nullptr);
  cancel();
  EXPECT_TRUE(d.IsDone());  // values share their parent's cancellation
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeverEnds) {
  auto [parent, cancel] = WithTimeout(WithValue(Background(), "k", 1), 1h);
  Context detached = WithoutCancel(parent);
  auto [child, cancel_child] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_FALSE(child.IsDone());
  EXPECT_EQ(detached.Deadline(), std::nullopt);
  ASSERT_NE(detached.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*detached.Value("k")), 1);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
}

TEST(ContextTest, SleepCtx) {
  EXPECT_TRUE(SleepCtx(Background(), 1ms).has_value());
  auto [ctx, cancel] = WithCancel(Background());
  // The cancel may land before or during the sleep, and both must report Canceled.
  std::jthread canceller([&cancel] { cancel(); });
  ExpectErr(SleepCtx(ctx, kLong), Canceled());
  // An ended context takes precedence even when there is no time to sleep.
  ExpectErr(SleepCtx(ctx, 0ns), Canceled());
}

TEST(ContextTest, ConcurrentCancelAndChildCreation) {
  // Children made while the parent is being cancelled must all end up done.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    std::vector<Context> kids(64);
    std::vector<CancelFunc> cancels(64);
    {
      // Both threads join at the end of this block, so kids is read with no concurrent writer and
      // after cancel has returned.
      std::jthread maker([&] {
        for (size_t i = 0; i < kids.size(); ++i) std::tie(kids[i], cancels[i]) = WithCancel(parent);
      });
      std::jthread canceller([&cancel] { cancel(); });
    }
    for (const Context& k : kids) EXPECT_TRUE(k.IsDone());
  }
}

TEST(ContextTest, AbandonedChildrenAndTimersAreReleased) {
  // Children dropped without cancel leave the parent and the timer queue when
  // destroyed; the parent still cancels cleanly afterwards.
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    (void)child;
    (void)cancel_child;
  }
  // A stale link to one of the destroyed children would be followed here.
  cancel();
  EXPECT_TRUE(parent.IsDone());
}

}  // namespace
}  // namespace vorn::base
