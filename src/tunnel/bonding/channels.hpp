#pragma once
// The channel table of one bonded connection: one record per bonded link (a UDP socket pinned
// to one local interface and connected to the aggregator), behind its own read-write lock.
// The bonding layer sends through it, the link monitor measures it and moves channels between
// states, the discovery pass adds and replaces channels, and the commands read a snapshot and
// switch channels on and off. Only the user's switch leaves or enters Disabled.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "json/codec.hpp"
#include "relay_common/bonding.hpp"
#include "runtime/async_lock.hpp"

namespace corvane::tunnel::bonding {

class ChannelSocket;

// The link types as the aggregator numbers them.
using relay_common::InterfaceType;

// "Ethernet", "WiFi", "Cellular", "Unknown".
std::string_view interface_type_name(InterfaceType type);

// A channel's state byte.
inline constexpr std::uint8_t CHANNEL_INITIALIZING = 0;
inline constexpr std::uint8_t CHANNEL_ACTIVE = 1;
inline constexpr std::uint8_t CHANNEL_DEGRADED = 2;
inline constexpr std::uint8_t CHANNEL_FAILED = 3;
inline constexpr std::uint8_t CHANNEL_DISABLED = 4;

// "Initializing", "Active", "Degraded", "Failed", "Disabled"; "Unknown" for any other byte.
std::string_view channel_state_name(std::uint8_t state);

// The scheduler sends only on these.
constexpr bool channel_usable(std::uint8_t state) {
  return state == CHANNEL_INITIALIZING || state == CHANNEL_ACTIVE;
}

// Bytes sent on a channel since the monitor last sampled its throughput. The send path adds
// without the table's lock (after copying the counter out), so copies of a channel share one
// counter.
class ByteCounter {
 public:
  void add(std::uint64_t n) const { v_->fetch_add(n, std::memory_order_relaxed); }
  // Reads and zeroes in one step.
  std::uint64_t take() const { return v_->exchange(0, std::memory_order_relaxed); }
  std::uint64_t load() const { return v_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> v_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// One bonded link.
struct Channel {
  std::string name;  // the interface name
  std::uint16_t id = 0;
  InterfaceType interface_type = InterfaceType::Unknown;
  std::uint8_t state = CHANNEL_INITIALIZING;
  std::uint32_t srtt_us = 100000;     // smoothed round-trip time; 100 ms until measured
  std::uint64_t throughput_bps = 0;   // send rate as last sampled
  float loss = 0;                     // 0 to 1
  std::uint32_t rttvar_us = 0;
  ByteCounter bytes_since_sample;
  std::chrono::steady_clock::time_point last_sample{};
  std::uint32_t pings_outstanding = 0;  // monitor ticks since the last pong
  std::uint32_t misses = 0;
  std::uint32_t successes = 0;
  // Null only in tables built by hand (tests).
  std::shared_ptr<ChannelSocket> socket;
  // Where the socket is bound, and the interface's index then: a change of either means the
  // socket no longer leaves by the link it was made for.
  boost::asio::ip::address_v4 address;
  unsigned if_index = 0;
  // The channel's announce datagram, sent when the channel is made and again before each ping
  // while the aggregator may not know the channel (Initializing, Degraded, Failed).
  std::vector<std::uint8_t> announce;
};

// One channel as the page sees it.
struct ChannelStatus {
  std::uint16_t id = 0;
  std::string name;
  std::string interface_type;
  std::string state;
  std::uint32_t rtt_ms = 0;            // smoothed RTT in µs / 1000, remainder dropped
  std::uint64_t throughput_kbps = 0;   // bits per second / 1000
  float loss_pct = 0;                  // loss ratio x 100 in single precision
  bool enabled = true;                 // false only when Disabled
  bool operator==(const ChannelStatus&) const = default;
};
CORVANE_JSON_RECORD(ChannelStatus, (id, name, interface_type, state, rtt_ms, throughput_kbps, loss_pct, enabled))

ChannelStatus channel_status(const Channel& channel);

// The channel table. Ids start at 1 and are never reused within one table.
class ChannelManager {
 public:
  ChannelManager() = default;
  explicit ChannelManager(boost::asio::ip::udp::endpoint aggregator) : aggregator(aggregator) {}

  boost::asio::ip::udp::endpoint aggregator;
  std::unordered_map<std::uint16_t, Channel> channels;  // iteration order is not defined
  std::uint16_t next_id = 1;

  // Puts a channel under its own id (tables built by hand).
  void insert(Channel channel) { channels.insert_or_assign(channel.id, std::move(channel)); }
  // Gives the channel the next free id and stores it; returns the id.
  std::uint16_t add(Channel channel);
  // Takes the channel out of the table (its socket is the caller's to close).
  std::optional<Channel> remove(std::uint16_t id);

  Channel* find(std::uint16_t id) {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : &it->second;
  }
  const Channel* find(std::uint16_t id) const {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : &it->second;
  }
  const Channel* find_by_name(std::string_view name) const;

  // One record per channel, by id.
  std::vector<ChannelStatus> snapshot() const;
  // Active when switched on, Disabled when off, whatever the state was; counters and
  // measurements stay. An unknown id changes nothing.
  void set_enabled(std::uint16_t id, bool enabled);

  // By name, lower-cased: fewer than 2 characters Unknown; "en"/"eth" Ethernet; "wl"/"wi-fi"
  // WiFi; "ww"/"rmnet" Cellular; anything else Unknown.
  static InterfaceType classify_interface(std::string_view name);
};

using SharedChannelTable = std::shared_ptr<runtime::AsyncRwLock<ChannelManager>>;

}  // namespace corvane::tunnel::bonding
