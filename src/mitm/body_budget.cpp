#include "mitm/body_budget.hpp"

#include <algorithm>

namespace corvane::mitm {

bool BodyBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit() || used > limit() - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

std::size_t BodyBudget::take_up_to(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  std::size_t got = 0;
  do {
    const std::size_t lim = limit();
    got = used >= lim ? 0 : std::min(n, lim - used);
    if (got == 0) return 0;
  } while (!used_.compare_exchange_weak(used, used + got, std::memory_order_relaxed));
  return got;
}

BodyBudget& body_budget() {
  static BodyBudget budget;
  return budget;
}

}  // namespace corvane::mitm
