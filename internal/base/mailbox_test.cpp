/*
 * Exercises Mailbox first on one thread, for order, closing and the Ready event, then with helper
 * threads that put, cancel or close while the main thread waits. The threaded tests need no
 * sleeps: whichever side gets ahead, the expected outcome is the same. Results written by a helper
 * thread are read only after its join.
 */
#include "internal/base/mailbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace vorn::base {
namespace {

using namespace std::chrono_literals;

TEST(MailboxTest, FirstInFirstOut) {
  Mailbox<int> box;
  EXPECT_EQ(box.TryTake(), std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(box.Put(i));
  EXPECT_EQ(box.Size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(box.TryTake(), i);
  EXPECT_EQ(box.Take(Background()).value(), 3);
  EXPECT_EQ(box.Take(Background()).value(), 4);
  EXPECT_TRUE(box.Empty());
}

TEST(MailboxTest, MoveOnlyItems) {
  Mailbox<std::unique_ptr<int>> box;
  box.Put(std::make_unique<int>(7));
  auto got = box.Take(Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
}

TEST(MailboxTest, TakeBlocksUntilPut) {
  Mailbox<std::string> box;
  Event started;
  Result<std::string> got = Fail(Error("unset"));
  // got is written by the taker and read after join, which orders the two accesses.
  std::jthread taker([&] {
    started.Close();
    got = box.Take(Background());
  });
  started.Wait();
  box.Put("hello");
  taker.join();
  EXPECT_EQ(got.value(), "hello");
}

TEST(MailboxTest, TakeEndsWithContext) {
  Mailbox<int> box;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&cancel] { cancel(); });
  // Nothing is ever put, so the cancelled context is the only way out of this Take, whether it
  // comes before or during the wait.
  auto got = box.Take(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), Canceled()));
}

TEST(MailboxTest, CloseKeepsQueuedItemsAndRefusesNewOnes) {
  Mailbox<int> box;
  box.Put(1);
  box.Close();
  EXPECT_TRUE(box.IsClosed());
  EXPECT_FALSE(box.Put(2));
  EXPECT_EQ(box.Take(Background()).value(), 1);
  auto end = box.Take(Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), MailboxClosed()));
  // Ready stays closed though the queue is empty: PopLocked makes a fresh event only while the
  // mailbox is open.
  EXPECT_TRUE(box.Ready().Closed());
}

TEST(MailboxTest, ReadyIsOneTokenForManyItems) {
  Mailbox<int> box;
  Event first = box.Ready();
  EXPECT_FALSE(first.Closed());
  box.Put(1);
  box.Put(2);
  // The event fetched before the puts sees the close too, since copies of an Event share its
  // state.
  EXPECT_TRUE(first.Closed());
  EXPECT_TRUE(box.Ready().Closed());
  box.TryTake();
  EXPECT_TRUE(box.Ready().Closed());  // one item still waiting
  box.TryTake();
  EXPECT_FALSE(box.Ready().Closed());  // drained: a fresh, open event
  // A stale token is harmless: draining finds nothing.
  EXPECT_EQ(box.TryTake(), std::nullopt);
}

TEST(MailboxTest, ManyProducersOneConsumerLosesNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  Mailbox<std::pair<int, int>> box;
  // next[p] is the number expected next from producer p.
  std::vector<int> next(kProducers, 0);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // p is captured by value because the loop changes it while earlier threads still run.
      producers.emplace_back([&box, p] {
        for (int i = 0; i < kEach; ++i) box.Put({p, i});
      });
    }
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto item = box.Take(Background());
      ASSERT_TRUE(item.has_value());
      // Each producer's items arrive in the order it put them.
      EXPECT_EQ(item->second, next[item->first]++);
    }
  }
  EXPECT_TRUE(box.Empty());
}

TEST(MailboxTest, BoundedRefusesOrWaitsWhenFull) {
  // With capacity 2, the second Put fills the mailbox and replaces space_ with an open event, the
  // one a PutWait then waits on.
  Mailbox<int> box(2);
  EXPECT_TRUE(box.Put(1));
  EXPECT_TRUE(box.Put(2));
  EXPECT_FALSE(box.Put(3));  // full: refused at once
  EXPECT_EQ(box.Size(), 2u);

  // PutWait waits for room and gets it when the consumer takes one.
  Status put = Fail(Error("unset"));
  Event putting;
  std::jthread producer([&] {
    putting.Close();
    put = box.PutWait(Background(), 3);
  });
  putting.Wait();
  // Taking 1 closes space_, so a waiting PutWait looks again, finds one item of two and appends 3.
  EXPECT_EQ(box.Take(Background()).value(), 1);
  producer.join();
  EXPECT_TRUE(put);
  EXPECT_EQ(box.TryTake(), 2);
  EXPECT_EQ(box.TryTake(), 3);
}

TEST(MailboxTest, WaitingPutEndsWithContextOrClose) {
  Mailbox<int> box(1);
  ASSERT_TRUE(box.Put(1));
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&cancel] { cancel(); });
  Status st = box.PutWait(ctx, 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Canceled()));

  std::jthread closer([&box] { box.Close(); });
  // Item 1 still fills the mailbox, so only Close can end this wait. Neither 2 nor 3 was queued,
  // as the last two takes show.
  st = box.PutWait(Background(), 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), MailboxClosed()));
  closer.join();
  EXPECT_EQ(box.TryTake(), 1);
  EXPECT_EQ(box.TryTake(), std::nullopt);
}

}  // namespace
}  // namespace vorn::base
