#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/workers/registry.h"

namespace vorn::workers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Plain : public Worker {
 public:
  explicit Plain(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<Outcome> RunTurn(const base::Context&, Turn, Emitter&) override { return Outcome{}; }

 private:
  std::string name_;
};

// Compacts and reads usage, but reports usage as unsupported and has no
// accounts of its own beyond "work".
class Capable : public Plain, public Compactor, public UsageReporter, public AccountChecker {
 public:
  Capable() : Plain("capable") {}
  base::Result<Compaction> Compact(const base::Context&, Turn, Emitter&) override { return Compaction{}; }
  base::Result<workers::Usage> Usage(const base::Context&) override { return workers::Usage{}; }
  bool UsageSupported() override { return false; }
  base::Status CheckAccount(const std::string& account) override {
    if (account == "work") return base::Ok();
    return base::Failf("no account {}", account);
  }
};

// Has Titler but says it keeps no titles.
class Reporting : public Plain, public Titler, public CapabilityReporter {
 public:
  Reporting() : Plain("reporting") {}
  std::string SessionTitle(const std::string&) override { return "t"; }
  workers::Capabilities Capabilities() override { return {.models = true}; }
};

TEST(Registry, NamesAreSortedAndLaterWorkersWin) {
  auto first_codex = std::make_shared<Plain>("codex");
  auto second_codex = std::make_shared<Plain>("codex");
  Registry r = NewRegistry({first_codex, std::make_shared<Plain>("echo"), std::make_shared<Plain>("claude"),
                            second_codex});
  EXPECT_THAT(r.Names(), ElementsAre("claude", "codex", "echo"));
  EXPECT_EQ(r.Get("codex"), second_codex);
  EXPECT_EQ(r.Get("cursor"), nullptr);
}

TEST(Registry, CopiesShareOneTableAndOldWorkersStayUsable) {
  Registry r = NewRegistry({std::make_shared<Plain>("echo")});
  Registry copy = r;
  std::shared_ptr<Worker> held = copy.Get("echo");
  r.Replace({std::make_shared<Plain>("claude")});
  EXPECT_THAT(copy.Names(), ElementsAre("claude"));
  EXPECT_EQ(copy.Get("echo"), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Name(), "echo");

  Registry empty;
  EXPECT_EQ(empty.Get("echo"), nullptr);
  EXPECT_THAT(empty.Names(), IsEmpty());
}

TEST(Registry, ReadersAndReplacersRunTogether) {
  Registry r = NewRegistry({});
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) r.Replace({std::make_shared<Plain>(i % 2 ? "a" : "b")});
  });
  for (int i = 0; i < 200; ++i) {
    auto names = r.Names();
    EXPECT_LE(names.size(), 1u);
    if (auto w = r.Get("a")) {
      EXPECT_EQ(w->Name(), "a");
    }
  }
}

TEST(Capabilities, DerivedFromInterfacesUnlessReported) {
  Plain plain("p");
  Capable capable;
  Reporting reporting;
  EXPECT_EQ(CapabilitiesOf(plain), Capabilities{});
  EXPECT_EQ(CapabilitiesOf(capable), (Capabilities{.compact = true}));
  EXPECT_EQ(CapabilitiesOf(reporting), (Capabilities{.models = true}));
  EXPECT_EQ(CompactorOf(capable), static_cast<Compactor*>(&capable));
  EXPECT_EQ(CompactorOf(plain), nullptr);
  EXPECT_EQ(TitlerOf(reporting), nullptr);  // it has one but reports no titles
}

TEST(CheckAccount, EmptyPassesCheckersDecideOthersRefuse) {
  Plain echo("echo");
  Capable capable;
  EXPECT_TRUE(CheckAccount(echo, "").has_value());
  EXPECT_EQ(CheckAccount(echo, "work").error().Message(),
            "echo has only one account on this machine, so it cannot run as work");
  EXPECT_TRUE(CheckAccount(capable, "work").has_value());
  EXPECT_EQ(CheckAccount(capable, "home").error().Message(), "no account home");
}

}  // namespace
}  // namespace vorn::workers
