// The budget's shares and the hook queue's turns, alone: no client takes the budget or the
// queue from the others, and neither grows without end.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mitm/body_budget.hpp"
#include "mitm/hook_queue.hpp"
#include "support/gate.hpp"

namespace corvane::mitm {
namespace {

TEST(BodyBudgetShares, NoClientTakesMoreThanItsShare) {
  BodyBudget budget(1200);
  // Alone, a client leaves half for whoever comes next; an anonymous lease has no share.
  BudgetLease a(budget, "a"), b(budget, "b"), c(budget, "c"), anonymous(budget);
  EXPECT_FALSE(a.grow(601));
  EXPECT_EQ(a.grow_up_to(1000), 600u);
  // Beside one holder, a third of the limit; the holder takes no more meanwhile.
  EXPECT_EQ(b.grow_up_to(1000), 400u);
  EXPECT_FALSE(a.grow(1));
  // The budget itself is the bound: 200 left, a new client's share would be 300.
  EXPECT_EQ(c.grow_up_to(1000), 200u);
  EXPECT_FALSE(anonymous.grow(1));
  EXPECT_EQ(budget.held_by("a"), 600u);
  a.release();
  EXPECT_EQ(budget.held_by("a"), 0u);
  EXPECT_EQ(budget.used(), 600u);
  EXPECT_TRUE(anonymous.grow(600));
  b.release();
  c.release();
  anonymous.release();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(HookQueue, ClientsTakeTurnsAndTheWaitIsBounded) {
  HookQueue queue(1, 5, 3);
  testing::Gate entered, release;
  std::mutex m;
  std::vector<std::string> order;
  const auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lk(m);
      order.push_back(name);
    };
  };
  // The only thread busy with a first job of "a": the rest wait.
  ASSERT_TRUE(queue.submit("a", [&] {
    entered.open();
    release.wait(std::chrono::seconds(10));
  }));
  ASSERT_TRUE(entered.wait());
  EXPECT_TRUE(queue.submit("a", job("a1")));
  EXPECT_TRUE(queue.submit("a", job("a2")));
  EXPECT_TRUE(queue.submit("a", job("a3")));
  EXPECT_FALSE(queue.submit("a", job("a4"))) << "one client took more than its share of the queue";
  EXPECT_TRUE(queue.submit("b", job("b1")));
  EXPECT_TRUE(queue.submit("c", job("c1")));
  EXPECT_FALSE(queue.submit("d", job("d1"))) << "the queue grew past its bound";
  release.open();
  queue.join();
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "c1", "a1", "a2", "a3"}));
}

}  // namespace
}  // namespace corvane::mitm
