#pragma once
// One budget, for the whole process, of the bytes that response hooks hold at once: bodies
// buffered for a hook, what a hook decodes from them and the reply it makes, until that reply
// is written. A body that does not fit is passed on as it came, so a crowd of large or stalled
// pages (or compressed bombs) costs a bounded amount of memory instead of one page's worth each.
//
// Within it every client has a share: while others hold bytes too, no client holds more than
// limit / (clients holding + 1), so one site's heavy pages leave room for the next site's page
// instead of switching filtering off for everybody.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::mitm {

class BodyBudget {
 public:
  static constexpr std::size_t DEFAULT_LIMIT = 256u << 20;

  explicit BodyBudget(std::size_t limit = DEFAULT_LIMIT) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // All of `n` or nothing. `client` empty: no share, only the limit.
  bool take(std::size_t n, const std::string& client = {});
  // As much of `n` as is left; how much was taken.
  std::size_t take_up_to(std::size_t n, const std::string& client = {});
  void give_back(std::size_t n, const std::string& client = {});

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // What one client holds now.
  std::size_t held_by(const std::string& client) const;

 private:
  // How much more `client` may take now; called with the lock held.
  std::size_t room_for(const std::string& client) const;

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> clients_;  // those holding something
};

// The process's budget.
BodyBudget& body_budget();

// Bytes held from a budget for one body (and what is made from it), given back when it goes.
class BudgetLease {
 public:
  explicit BudgetLease(BodyBudget& budget = body_budget(), std::string client = {})
      : budget_(&budget), client_(std::move(client)) {}
  ~BudgetLease() { release(); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  // Whose share it draws on; only while it holds nothing.
  void set_client(std::string client) {
    if (held_ == 0) client_ = std::move(client);
  }
  const std::string& client() const { return client_; }

  bool grow(std::size_t n) {
    if (n == 0) return true;
    if (!budget_->take(n, client_)) return false;
    held_ += n;
    return true;
  }
  std::size_t grow_up_to(std::size_t n) {
    const std::size_t got = n == 0 ? 0 : budget_->take_up_to(n, client_);
    held_ += got;
    return got;
  }
  // Keeps `n` at most (what a body turned out to need).
  void shrink_to(std::size_t n) {
    if (n >= held_) return;
    budget_->give_back(held_ - n, client_);
    held_ = n;
  }
  void release() { shrink_to(0); }
  std::size_t held() const { return held_; }

 private:
  BodyBudget* budget_;
  std::string client_;
  std::size_t held_ = 0;
};

}  // namespace corvane::mitm
