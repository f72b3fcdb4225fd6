/*
 * Tracks one proxy target and one QUIC flag behind a single mutex, so a test can set them up and
 * inspect them from its own thread while the code under test calls in from another. Each override
 * records its call, arguments included, before anything else, so calls refused through fail()
 * still show in calls() and leave the state unchanged. leave_behind() plants the state an earlier
 * run left, which reset() and remove_stale_quic_block() clear while reporting what they found.
 */
#pragma once
// An AdblockSystem that keeps the machine's state in memory: the proxy settings (the user's own,
// or pointing at host:port) and whether the UDP 443 block is in place. Each operation can be made
// to fail; every call is recorded.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/adblock_system.hpp"

namespace corvane::testing {

class FakeAdblockSystem final : public platform::AdblockSystem {
 public:
  Result<void> enable_proxy(const std::string& host, int port) override {
    std::lock_guard lk(m_);
    calls_.push_back("enable_proxy " + host + ":" + std::to_string(port));
    // fail() matches the bare method name, while the recorded call carries the address.
    if (fail_.contains("enable_proxy")) return std::unexpected(Error(Error::Code::io, "no session bus"));
    pointing_at_ = host + ":" + std::to_string(port);
    return {};
  }
  Result<void> disable_proxy() override {
    std::lock_guard lk(m_);
    calls_.push_back("disable_proxy");
    if (fail_.contains("disable_proxy")) return std::unexpected(Error(Error::Code::io, "cannot write"));
    pointing_at_.reset();
    return {};
  }
  Result<void> enable_quic_block() override {
    std::lock_guard lk(m_);
    calls_.push_back("enable_quic_block");
    if (fail_.contains("enable_quic_block")) return std::unexpected(Error(Error::Code::io, "nft: Operation not permitted"));
    quic_ = true;
    return {};
  }
  Result<void> disable_quic_block() override {
    std::lock_guard lk(m_);
    calls_.push_back("disable_quic_block");
    quic_ = false;
    return {};
  }
  platform::AdblockReset reset(const std::string& host, int port) override {
    std::lock_guard lk(m_);
    calls_.push_back("reset " + host + ":" + std::to_string(port));
    platform::AdblockReset done;
    // Only a proxy still pointing at this exact host:port is restored; one pointing at another
    // address is left alone and proxy_restored stays false.
    if (pointing_at_ == host + ":" + std::to_string(port)) {
      pointing_at_.reset();
      done.proxy_restored = true;
    }
    // quic_removed reports whether the block was in place; the block is cleared either way.
    done.quic_removed = std::exchange(quic_, false);
    return done;
  }
  bool remove_stale_quic_block() override {
    std::lock_guard lk(m_);
    calls_.push_back("remove_stale_quic_block");
    return std::exchange(quic_, false);
  }

  void fail(const std::string& op) {
    std::lock_guard lk(m_);
    fail_.insert(op);
  }
  void heal() {
    std::lock_guard lk(m_);
    fail_.clear();
  }
  // As an earlier process would have left it.
  void leave_behind(const std::string& addr) {
    std::lock_guard lk(m_);
    pointing_at_ = addr;
    quic_ = true;
  }
  std::optional<std::string> pointing_at() const {
    std::lock_guard lk(m_);
    return pointing_at_;
  }
  bool quic() const {
    std::lock_guard lk(m_);
    return quic_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    // A prefix match: count("enable_proxy") counts calls with any address, count("reset h:1") only
    // those with that one.
    for (const auto& c : calls_) n += c.starts_with(prefix);
    return n;
  }
  void clear_calls() {
    std::lock_guard lk(m_);
    calls_.clear();
  }

 private:
  mutable std::mutex m_;
  std::set<std::string> fail_;
  std::optional<std::string> pointing_at_;
  bool quic_ = false;
  std::vector<std::string> calls_;
};

}  // namespace corvane::testing
