#pragma once
// The aggregator's insides, shared by the files that implement it: the per-session records
// and the one object that owns the sockets. Nothing outside tools/test_aggregator includes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <boost/json.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

#include "test_aggregator/aggregator.hpp"
#include "relay_common/bonding.hpp"
#include "errors/os_error.hpp"
#include "test_aggregator/reorder.hpp"

namespace corvane::test_aggregator {

namespace rc = relay_common;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {

// Words and numbers of the command line and the control socket.
template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

inline std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto w : split(s, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxDatagram = 65536;

inline std::string address_text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

inline std::uint64_t address_key(const sockaddr_in& a) {
  return std::uint64_t{ntohl(a.sin_addr.s_addr)} << 16 | ntohs(a.sin_port);
}

inline std::string token_hex(const rc::SessionToken& t) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : t) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline void enlarge_buffers(int fd) {
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Root may go past the system's cap: a test machine's defaults are far too small for bursts.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
}

// Outgoing datagrams of one socket, sent with one sendmmsg per batch. A full socket drops the
// rest of the batch, as a full router queue would; the caller counts them.
class SendBatch {
 public:
  void add(std::vector<std::uint8_t> bytes, const sockaddr_in* to) {
    bufs_.push_back(std::move(bytes));
    addrs_.push_back(to ? *to : sockaddr_in{});
    named_.push_back(to != nullptr);
  }
  bool empty() const { return bufs_.empty(); }
  // Returns the number of datagrams the socket did not take.
  std::size_t flush(int fd) {
    std::size_t lost = 0, at = 0;
    while (at < bufs_.size()) {
      std::size_t n = std::min(kBatch, bufs_.size() - at);
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iov{};
      for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {bufs_[at + i].data(), bufs_[at + i].size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (named_[at + i]) {
          msgs[i].msg_hdr.msg_name = &addrs_[at + i];
          msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
      }
      int sent = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // EAGAIN drops the rest of this batch; any other error (a peer's ICMP refusal) skips
        // one datagram only.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          lost += n;
          at += n;
        } else {
          ++lost;
          ++at;
        }
        continue;
      }
      at += static_cast<std::size_t>(sent);
    }
    bufs_.clear();
    addrs_.clear();
    named_.clear();
    return lost;
  }

 private:
  std::vector<std::vector<std::uint8_t>> bufs_;
  std::vector<sockaddr_in> addrs_;
  std::vector<bool> named_;
};

struct ChannelCounters {
  std::uint64_t rx_data = 0, rx_bytes = 0, rx_copies = 0, rx_pings = 0, rx_announces = 0;
  std::uint64_t tx_pongs = 0, tx_data = 0, tx_bytes = 0, tx_copies = 0, fault_drops = 0;
};

struct ChannelRec {
  std::uint16_t id = 0;
  std::string name;
  rc::InterfaceType type = rc::InterfaceType::Unknown;
  sockaddr_in addr{};
  Clock::time_point last_heard{};
  ChannelCounters c;
};

struct Held {
  sockaddr_in to;
  std::vector<std::uint8_t> bytes;
};

struct Session {
  explicit Session(const rc::SessionToken& t, std::uint64_t timeout_ms, Policy policy)
      : token(t), reorder(timeout_ms), distributor(std::move(policy)) {}
  rc::SessionToken token;
  std::uint32_t source = 0;         // the address (host order) whose announce made it
  Clock::time_point created{};      // idle since then until a channel is heard
  int wg_fd = -1;
  std::map<std::uint16_t, ChannelRec> channels;
  UpstreamReorder reorder;
  Distributor distributor;
  std::uint32_t next_seq = 0;
  // Downstream datagrams counted for each fault since it was last set, so "every Nth" starts
  // with the command.
  std::uint64_t drop_count = 0, duplicate_count = 0, swap_count = 0;
  std::uint64_t from_wg = 0, to_wg = 0, to_wg_drops = 0, no_channel = 0, redelivered = 0;
  SendBatch to_wg_batch;
  // Swap fault: copies of the held datagram, sent after the next one.
  std::vector<Held> held;
  Clock::time_point held_since{};
  // The last sequence forwarded in each of 65,536 slots, to notice a number forwarded twice.
  std::vector<std::uint32_t> forwarded_seq = std::vector<std::uint32_t>(65536);
  std::vector<bool> forwarded_valid = std::vector<bool>(65536);
  // When upstream ordering last started afresh (the session's creation at first).
  Clock::time_point order_started{};
};

struct Pending {
  Clock::time_point due;
  sockaddr_in addr;
  std::vector<std::uint8_t> bytes;
};

struct DelayLane {
  DelayRule rule;
  std::deque<Pending> up, down;  // FIFO: one delay per lane keeps them in due order
  bool matches(const sockaddr_in& a) const {
    std::uint32_t mask = rule.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - rule.prefix);
    return (ntohl(a.sin_addr.s_addr) & mask) == rule.net;
  }
};

struct Faults {
  std::uint32_t drop_every = 0, duplicate_every = 0, swap_every = 0;
  std::vector<std::uint16_t> blackholed;
  bool pongs = true;
  std::vector<std::uint16_t> no_pongs;
  bool blackhole(std::uint16_t id) const {
    return std::find(blackholed.begin(), blackholed.end(), id) != blackholed.end();
  }
  bool answers(std::uint16_t id) const {
    return pongs && std::find(no_pongs.begin(), no_pongs.end(), id) == no_pongs.end();
  }
};

struct ControlClient {
  std::string in;
};

}  // namespace detail

using namespace detail;

struct Aggregator::Impl {
  AggregatorConfig cfg;
  int epfd = -1, udp_fd = -1, wake_fd = -1, ctl_fd = -1;
  std::uint16_t bound_port = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point next_stats{};
  std::map<rc::SessionToken, std::unique_ptr<Session>> sessions;
  std::unordered_map<int, Session*> by_wg_fd;
  struct Where {
    Session* session;
    std::uint16_t id;
  };
  std::unordered_map<std::uint64_t, Where> by_addr;
  std::vector<DelayLane> lanes;
  std::unordered_map<int, ControlClient> control_clients;
  Faults faults;
  SendBatch to_clients;
  std::uint64_t unannounced = 0, malformed = 0, bad_length = 0, send_drops = 0, other_control = 0;
  std::uint64_t blackholed_announces = 0;
  std::uint64_t sessions_refused = 0, sessions_expired = 0;
  std::unordered_map<std::uint32_t, std::size_t> sessions_of_source;
  Clock::time_point next_expiry_sweep{};

  // Receive buffers, reused by every recvmmsg.
  std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(kBatch * kMaxDatagram);
  std::array<mmsghdr, kBatch> rmsgs{};
  std::array<iovec, kBatch> riov{};
  std::array<sockaddr_in, kBatch> raddr{};

  ~Impl();
  void watch(int fd);

  // ---- lanes -------------------------------------------------------------------------------

  DelayLane* lane_for(const sockaddr_in& a);
  void set_delay(const DelayRule& rule);

  // ---- sending -----------------------------------------------------------------------------

  void send_down(const sockaddr_in& to, std::vector<std::uint8_t> bytes, Clock::time_point now);

  // ---- upstream ----------------------------------------------------------------------------

  ChannelRec* channel_at(const sockaddr_in& from, Session** session);

  // The channel a datagram from `from` belongs to, marked as heard; none (and counted) for an
  // unannounced source or a blackholed channel.
  ChannelRec* heard_from(const sockaddr_in& from, Clock::time_point now, Session** session);

  // When a channel of `s` was last heard (its creation while none was).
  Clock::time_point last_activity(const Session& s) const;

  void close_session(std::map<rc::SessionToken, std::unique_ptr<Session>>::iterator it);
  void expire_idle_sessions(Clock::time_point now);
  Session* session_for(const rc::SessionToken& token, const sockaddr_in& from, Clock::time_point now);
  void on_announce(const sockaddr_in& from, const rc::ChannelAnnounce& a, Clock::time_point now);
  void on_datagram(const sockaddr_in& from, std::span<const std::uint8_t> bytes, Clock::time_point now);
  void restart_order(Session& s, Clock::time_point now);
  void deliver(Session& s, std::vector<Released> released);
  void receive_clients(Clock::time_point now);
  int receive(int fd);

  // ---- downstream --------------------------------------------------------------------------

  // Heard within the live window, and since the upstream ordering last started afresh: the
  // channels of a client that started again which it has not announced (yet) belong to the old
  // process and carry nothing down.
  bool live(const Session& s, const ChannelRec& ch, Clock::time_point now) const;

  std::vector<std::uint16_t> live_channels(Session& s, Clock::time_point now);
  void flush_held(Session& s, Clock::time_point now);
  void on_wireguard(Session& s, std::span<const std::uint8_t> payload, Clock::time_point now);
  void receive_wireguard(Session& s, Clock::time_point now);

  // ---- control -----------------------------------------------------------------------------

  void forget_sessions();
  std::string status_json();
  std::string command(std::string_view line);
  void accept_control();
  void read_control(int fd);

  // ---- timers ------------------------------------------------------------------------------

  void run_due(Clock::time_point now);
  Clock::time_point next_deadline();
  void flush_sends();
  void emit_stats(Clock::time_point now);
  void run();
};

}  // namespace corvane::test_aggregator
