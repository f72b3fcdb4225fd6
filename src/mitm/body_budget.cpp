/*
 * Shares one byte budget for held message bodies across clients. take reserves all of the
 * requested bytes or none, take_up_to reserves whatever fits, and give_back returns bytes. Both
 * take and take_up_to limit each client to a fair share. room_for expects mutex_ to be held by its
 * caller.
 */
#include "mitm/body_budget.hpp"

#include <algorithm>

namespace corvane::mitm {

std::size_t BodyBudget::room_for(const std::string& client) const {
  const std::size_t lim = limit();
  const std::size_t used = used_.load(std::memory_order_relaxed);
  // Room left under the global limit, clamped at zero.
  std::size_t room = used >= lim ? 0 : lim - used;
  if (client.empty()) return room;
  const auto it = clients_.find(client);
  const std::size_t mine = it == clients_.end() ? 0 : it->second;
  const std::size_t others = clients_.size() - (it == clients_.end() ? 0 : 1);
  // Alone, a client still leaves half for whoever comes next.
  const std::size_t share = lim / (others + 2);
  return std::min(room, share > mine ? share - mine : 0);
}

bool BodyBudget::take(std::size_t n, const std::string& client) {
  std::lock_guard lk(mutex_);
  if (room_for(client) < n) return false;
  used_.fetch_add(n, std::memory_order_relaxed);
  if (!client.empty()) clients_[client] += n;
  return true;
}

std::size_t BodyBudget::take_up_to(std::size_t n, const std::string& client) {
  std::lock_guard lk(mutex_);
  const std::size_t got = std::min(n, room_for(client));
  if (got == 0) return 0;
  used_.fetch_add(got, std::memory_order_relaxed);
  if (!client.empty()) clients_[client] += got;
  return got;
}

void BodyBudget::give_back(std::size_t n, const std::string& client) {
  std::lock_guard lk(mutex_);
  used_.fetch_sub(n, std::memory_order_relaxed);
  if (client.empty()) return;
  const auto it = clients_.find(client);
  if (it == clients_.end()) return;
  // The clamp keeps the count from wrapping. Erasing at zero keeps clients_.size() counting only
  // clients that hold bytes.
  it->second -= std::min(n, it->second);
  if (it->second == 0) clients_.erase(it);
}

std::size_t BodyBudget::held_by(const std::string& client) const {
  std::lock_guard lk(mutex_);
  const auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second;
}

// A function-local static, so there is one budget per process.
BodyBudget& body_budget() {
  static BodyBudget budget;
  return budget;
}

}  // namespace corvane::mitm
