#pragma once
// One budget, for the whole process, of the bytes that response hooks hold at once: bodies
// buffered for a hook and what a hook decodes from them. A body that does not fit is passed on
// as it came, so a crowd of large or stalled pages (or compressed bombs) costs a bounded amount
// of memory instead of one page's worth each.
#include <atomic>
#include <cstddef>

namespace corvane::mitm {

class BodyBudget {
 public:
  static constexpr std::size_t DEFAULT_LIMIT = 256u << 20;

  explicit BodyBudget(std::size_t limit = DEFAULT_LIMIT) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // All of `n` or nothing.
  bool take(std::size_t n);
  // As much of `n` as is left; how much was taken.
  std::size_t take_up_to(std::size_t n);
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Benchmarks and tests; what is held stays held.
  void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
};

// The process's budget.
BodyBudget& body_budget();

// Bytes held from a budget for one body, given back when it goes.
class BudgetLease {
 public:
  explicit BudgetLease(BodyBudget& budget = body_budget()) : budget_(&budget) {}
  ~BudgetLease() { release(); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  bool grow(std::size_t n) {
    if (!budget_->take(n)) return false;
    held_ += n;
    return true;
  }
  std::size_t grow_up_to(std::size_t n) {
    const std::size_t got = budget_->take_up_to(n);
    held_ += got;
    return got;
  }
  // Keeps `n` at most (what a body turned out to need).
  void shrink_to(std::size_t n) {
    if (n >= held_) return;
    budget_->give_back(held_ - n);
    held_ = n;
  }
  void release() { shrink_to(0); }
  std::size_t held() const { return held_; }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace corvane::mitm
