#include "test_aggregator/aggregator.hpp"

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

#include "relay_common/bonding.hpp"
#include "errors/os_error.hpp"
#include "test_aggregator/reorder.hpp"

namespace corvane::test_aggregator {

namespace rc = relay_common;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto w : split(s, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

}  // namespace

std::optional<Policy> parse_policy(std::string_view text) {
  Policy p;
  if (text == "rr") return p;
  if (text == "all") {
    p.kind = Policy::All;
    return p;
  }
  if (text.starts_with("one:")) {
    auto id = number<std::uint16_t>(text.substr(4));
    if (!id) return std::nullopt;
    p.kind = Policy::One;
    p.channel = *id;
    return p;
  }
  if (text.starts_with("weighted:")) {
    p.kind = Policy::Weighted;
    std::uint64_t total = 0;
    for (auto w : split(text.substr(9), ',')) {
      auto v = number<std::uint32_t>(w);
      if (!v || *v > 1'000'000) return std::nullopt;
      p.weights.push_back(*v);
      total += *v;
    }
    if (total == 0) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

std::string policy_text(const Policy& policy) {
  switch (policy.kind) {
    case Policy::RoundRobin: return "rr";
    case Policy::All: return "all";
    case Policy::One: return "one:" + std::to_string(policy.channel);
    case Policy::Weighted: {
      std::string s = "weighted:";
      for (std::size_t i = 0; i < policy.weights.size(); ++i)
        s += (i ? "," : "") + std::to_string(policy.weights[i]);
      return s;
    }
  }
  return "rr";
}

std::optional<DelayRule> parse_delay_rule(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto net = text.substr(0, eq);
  auto ms = number<std::uint32_t>(text.substr(eq + 1));
  if (!ms || *ms > 10'000) return std::nullopt;
  DelayRule rule;
  rule.delay = std::chrono::milliseconds(*ms);
  auto slash = net.find('/');
  if (slash != std::string_view::npos) {
    auto prefix = number<int>(net.substr(slash + 1));
    if (!prefix || *prefix < 0 || *prefix > 32) return std::nullopt;
    rule.prefix = *prefix;
    net = net.substr(0, slash);
  }
  std::string host(net);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  std::uint32_t mask = rule.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - rule.prefix);
  rule.net = ntohl(a.s_addr) & mask;
  return rule;
}

// ---------------------------------------------------------------------------------------------
// Distribution

std::uint32_t Distributor::weight(std::uint16_t id) const {
  if (id >= 1 && id <= policy_.weights.size()) return policy_.weights[id - 1];
  return 1;
}

std::vector<std::uint16_t> Distributor::pick(const std::vector<std::uint16_t>& live) {
  if (live.empty()) return {};
  switch (policy_.kind) {
    case Policy::All: return live;
    case Policy::One:
      if (std::find(live.begin(), live.end(), policy_.channel) != live.end()) return {policy_.channel};
      return {};
    case Policy::RoundRobin: {
      auto id = live[cursor_++ % live.size()];
      return {id};
    }
    case Policy::Weighted: {
      // Credits of channels that left are forgotten; a returning channel starts level.
      std::vector<std::pair<std::uint16_t, std::int64_t>> next;
      next.reserve(live.size());
      std::int64_t total = 0;
      for (auto id : live) {
        std::int64_t c = 0;
        for (auto& [cid, cc] : credit_)
          if (cid == id) c = cc;
        next.emplace_back(id, c + weight(id));
        total += weight(id);
      }
      if (total == 0) return {};
      auto best = std::max_element(next.begin(), next.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      best->second -= total;
      auto id = best->first;
      credit_ = std::move(next);
      return {id};
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The aggregator

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxDatagram = 65536;

std::string address_text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

std::uint64_t address_key(const sockaddr_in& a) {
  return std::uint64_t{ntohl(a.sin_addr.s_addr)} << 16 | ntohs(a.sin_port);
}

std::string token_hex(const rc::SessionToken& t) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : t) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

void enlarge_buffers(int fd) {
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

}  // namespace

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

  ~Impl() {
    for (auto& [t, s] : sessions)
      if (s->wg_fd >= 0) close(s->wg_fd);
    for (auto& [fd, c] : control_clients) close(fd);
    for (int fd : {epfd, udp_fd, wake_fd, ctl_fd})
      if (fd >= 0) close(fd);
    if (!cfg.control_path.empty() && ctl_fd >= 0) unlink(cfg.control_path.c_str());
  }

  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  }

  // ---- lanes -------------------------------------------------------------------------------

  DelayLane* lane_for(const sockaddr_in& a) {
    // The longest matching prefix decides, so a /32 can override its subnet.
    DelayLane* best = nullptr;
    for (auto& l : lanes)
      if (l.matches(a) && (!best || l.rule.prefix > best->rule.prefix)) best = &l;
    return best && best->rule.delay.count() > 0 ? best : nullptr;
  }

  void set_delay(const DelayRule& rule) {
    for (auto& l : lanes)
      if (l.rule.net == rule.net && l.rule.prefix == rule.prefix) {
        l.rule.delay = rule.delay;
        return;
      }
    lanes.push_back(DelayLane{rule, {}, {}});
  }

  // ---- sending -----------------------------------------------------------------------------

  void send_down(const sockaddr_in& to, std::vector<std::uint8_t> bytes, Clock::time_point now) {
    if (auto* lane = lane_for(to)) {
      lane->down.push_back(Pending{now + lane->rule.delay, to, std::move(bytes)});
      return;
    }
    to_clients.add(std::move(bytes), &to);
  }

  // ---- upstream ----------------------------------------------------------------------------

  ChannelRec* channel_at(const sockaddr_in& from, Session** session) {
    auto it = by_addr.find(address_key(from));
    if (it == by_addr.end()) return nullptr;
    auto ch = it->second.session->channels.find(it->second.id);
    if (ch == it->second.session->channels.end()) return nullptr;
    *session = it->second.session;
    return &ch->second;
  }

  // The channel a datagram from `from` belongs to, marked as heard; none (and counted) for an
  // unannounced source or a blackholed channel.
  ChannelRec* heard_from(const sockaddr_in& from, Clock::time_point now, Session** session) {
    ChannelRec* ch = channel_at(from, session);
    if (!ch) {
      ++unannounced;
      return nullptr;
    }
    if (faults.blackhole(ch->id)) {
      ++ch->c.fault_drops;
      return nullptr;
    }
    ch->last_heard = now;
    return ch;
  }

  // When a channel of `s` was last heard (its creation while none was).
  Clock::time_point last_activity(const Session& s) const {
    auto t = s.created;
    for (const auto& [id, ch] : s.channels) t = std::max(t, ch.last_heard);
    return t;
  }

  void close_session(std::map<rc::SessionToken, std::unique_ptr<Session>>::iterator it) {
    Session* s = it->second.get();
    epoll_ctl(epfd, EPOLL_CTL_DEL, s->wg_fd, nullptr);
    close(s->wg_fd);
    by_wg_fd.erase(s->wg_fd);
    std::erase_if(by_addr, [s](const auto& entry) { return entry.second.session == s; });
    if (auto src = sessions_of_source.find(s->source); src != sessions_of_source.end() && --src->second == 0)
      sessions_of_source.erase(src);
    sessions.erase(it);
  }

  void expire_idle_sessions(Clock::time_point now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      auto next = std::next(it);
      if (now - last_activity(*it->second) > cfg.session_idle) {
        fprintf(stderr, "test_aggregator: session %s forgotten (idle)\n", token_hex(it->first).c_str());
        ++sessions_expired;
        close_session(it);
      }
      it = next;
    }
  }

  Session* session_for(const rc::SessionToken& token, const sockaddr_in& from, Clock::time_point now) {
    auto it = sessions.find(token);
    if (it != sessions.end()) return it->second.get();
    const std::uint32_t source = ntohl(from.sin_addr.s_addr);
    const auto full = [&] {
      const auto of_source = sessions_of_source.find(source);
      return sessions.size() >= cfg.max_sessions ||
             (of_source != sessions_of_source.end() && of_source->second >= cfg.max_sessions_per_source);
    };
    if (full()) expire_idle_sessions(now);
    if (full()) {
      ++sessions_refused;
      return nullptr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      fprintf(stderr, "test_aggregator: %s\n", errors::os_error_text("session socket", errno).c_str());
      return nullptr;
    }
    enlarge_buffers(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&cfg.wireguard), sizeof cfg.wireguard) != 0) {
      fprintf(stderr, "test_aggregator: %s\n", errors::os_error_text("connect to WireGuard", errno).c_str());
      close(fd);
      return nullptr;
    }
    auto s = std::make_unique<Session>(token, cfg.reorder_timeout_ms, cfg.policy);
    s->wg_fd = fd;
    s->next_seq = cfg.seq_start;
    s->source = source;
    s->created = now;
    s->order_started = now;
    ++sessions_of_source[source];
    auto* raw = s.get();
    sessions.emplace(token, std::move(s));
    by_wg_fd[fd] = raw;
    watch(fd);
    fprintf(stderr, "test_aggregator: session %s opened\n", token_hex(token).c_str());
    return raw;
  }

  void on_announce(const sockaddr_in& from, const rc::ChannelAnnounce& a, Clock::time_point now) {
    if (faults.blackhole(a.channel.id)) {
      ++blackholed_announces;
      return;
    }
    Session* s = session_for(a.session_token, from, now);
    if (!s) return;
    auto key = address_key(from);
    // The address belonged to another channel: that socket now speaks for this one.
    if (auto it = by_addr.find(key); it != by_addr.end()) {
      if (it->second.session != s || it->second.id != a.channel.id) {
        it->second.session->channels.erase(it->second.id);
        by_addr.erase(it);
      }
    }
    auto [it, added] = s->channels.try_emplace(a.channel.id);
    ChannelRec& ch = it->second;
    if (!added && address_key(ch.addr) != key) {
      by_addr.erase(address_key(ch.addr));
      fprintf(stderr, "test_aggregator: channel %u moved from %s to %s\n", a.channel.id,
              address_text(ch.addr).c_str(), address_text(from).c_str());
      // A client keeps a channel on one socket for the channel's life, so a known id announced
      // from a new socket is a client that started again on this session (or its address was
      // rewritten on the way); either way its numbering owes nothing to what the old sockets
      // sent. Its other channels move right after this one; having been silent since, they
      // belong to the same start and leave the fresh ordering alone.
      if (ch.last_heard > s->order_started) restart_order(*s, now);
    }
    if (added)
      fprintf(stderr, "test_aggregator: channel %u (%s) at %s\n", a.channel.id, a.channel.name.c_str(),
              address_text(from).c_str());
    ch.id = a.channel.id;
    ch.name = a.channel.name;
    ch.type = a.channel.interface_type;
    ch.addr = from;
    ch.last_heard = now;
    ++ch.c.rx_announces;
    by_addr[key] = Where{s, a.channel.id};
  }

  void on_datagram(const sockaddr_in& from, std::span<const std::uint8_t> bytes, Clock::time_point now) {
    auto parsed = rc::BondingHeader::read_from(bytes);
    if (!std::holds_alternative<rc::BondingHeader>(parsed)) {
      ++malformed;
      return;
    }
    const auto& h = std::get<rc::BondingHeader>(parsed);
    if (bytes.size() < rc::HEADER_SIZE + h.payload_len) {
      ++bad_length;
      return;
    }
    auto payload = bytes.subspan(rc::HEADER_SIZE, h.payload_len);
    if (h.is_control()) {
      auto msg = rc::decode(payload);
      if (!msg) {
        ++malformed;
        return;
      }
      if (auto* a = std::get_if<rc::ChannelAnnounce>(&*msg)) {
        on_announce(from, *a, now);
        return;
      }
      Session* s = nullptr;
      ChannelRec* ch = heard_from(from, now, &s);
      if (!ch) return;
      if (auto* ping = std::get_if<rc::Ping>(&*msg)) {
        ++ch->c.rx_pings;
        if (!faults.answers(ch->id)) return;
        rc::Pong pong{ping->channel_id, 0, ping->timestamp_us};
        auto out = rc::control_datagram(h.channel_id, pong);
        ++ch->c.tx_pongs;
        send_down(ch->addr, std::move(out), now);
        return;
      }
      ++other_control;
      return;
    }
    Session* s = nullptr;
    ChannelRec* ch = heard_from(from, now, &s);
    if (!ch) return;
    ++ch->c.rx_data;
    ch->c.rx_bytes += bytes.size();
    if (h.kind & rc::KIND_DUPLICATE) ++ch->c.rx_copies;
    auto released = s->reorder.insert(h.sequence, payload, now);
    deliver(*s, std::move(released));
  }

  void restart_order(Session& s, Clock::time_point now) {
    deliver(s, s.reorder.restart(now));
    std::fill(s.forwarded_valid.begin(), s.forwarded_valid.end(), false);
    s.order_started = now;
    fprintf(stderr, "test_aggregator: session %s: upstream order starts afresh\n", token_hex(s.token).c_str());
  }

  void deliver(Session& s, std::vector<Released> released) {
    for (auto& r : released) {
      auto slot = r.sequence & 0xFFFF;
      if (s.forwarded_valid[slot] && s.forwarded_seq[slot] == r.sequence) ++s.redelivered;
      s.forwarded_valid[slot] = true;
      s.forwarded_seq[slot] = r.sequence;
      s.to_wg_batch.add(std::move(r.payload), nullptr);
      ++s.to_wg;
    }
  }

  void receive_clients(Clock::time_point now) {
    for (int round = 0; round < 8; ++round) {
      int n = receive(udp_fd);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        std::span<const std::uint8_t> d(rbuf.data() + i * kMaxDatagram, rmsgs[i].msg_len);
        const auto& from = raddr[i];
        if (auto* lane = lane_for(from)) {
          lane->up.push_back(Pending{now + lane->rule.delay, from, {d.begin(), d.end()}});
          continue;
        }
        on_datagram(from, d, now);
      }
      if (n < static_cast<int>(kBatch)) return;
    }
  }

  int receive(int fd) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      riov[i] = {rbuf.data() + i * kMaxDatagram, kMaxDatagram};
      rmsgs[i] = {};
      rmsgs[i].msg_hdr.msg_iov = &riov[i];
      rmsgs[i].msg_hdr.msg_iovlen = 1;
      rmsgs[i].msg_hdr.msg_name = &raddr[i];
      rmsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    int n;
    do n = recvmmsg(fd, rmsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    return n;
  }

  // ---- downstream --------------------------------------------------------------------------

  // Heard within the live window, and since the upstream ordering last started afresh: the
  // channels of a client that started again which it has not announced (yet) belong to the old
  // process and carry nothing down.
  bool live(const Session& s, const ChannelRec& ch, Clock::time_point now) const {
    return now - ch.last_heard <= cfg.live_window && ch.last_heard >= s.order_started;
  }

  std::vector<std::uint16_t> live_channels(Session& s, Clock::time_point now) {
    std::vector<std::uint16_t> ids;
    for (auto& [id, ch] : s.channels)
      if (live(s, ch, now)) ids.push_back(id);
    return ids;
  }

  void flush_held(Session& s, Clock::time_point now) {
    for (auto& h : s.held) send_down(h.to, std::move(h.bytes), now);
    s.held.clear();
  }

  void on_wireguard(Session& s, std::span<const std::uint8_t> payload, Clock::time_point now) {
    ++s.from_wg;
    if (payload.size() > 0xFFFF) return;
    auto seq = s.next_seq++;
    auto targets = s.distributor.pick(live_channels(s, now));
    if (targets.empty()) {
      ++s.no_channel;
      return;
    }
    auto& first = s.channels.at(targets.front());
    if (faults.drop_every && ++s.drop_count % faults.drop_every == 0) {
      ++first.c.fault_drops;
      return;
    }
    bool dup = faults.duplicate_every && ++s.duplicate_count % faults.duplicate_every == 0;
    bool hold = faults.swap_every && ++s.swap_count % faults.swap_every == 0 && s.held.empty();
    std::vector<Held> out;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto& ch = s.channels.at(targets[i]);
      rc::BondingHeader h;
      h.kind = i == 0 ? rc::KIND_DATA : rc::KIND_DUPLICATE;
      h.channel_id = ch.id;
      h.sequence = seq;
      h.payload_len = static_cast<std::uint16_t>(payload.size());
      std::vector<std::uint8_t> bytes(rc::HEADER_SIZE + payload.size());
      (void)h.write_to(bytes);
      std::copy(payload.begin(), payload.end(), bytes.begin() + rc::HEADER_SIZE);
      if (faults.blackhole(ch.id)) {
        ++ch.c.fault_drops;
        continue;
      }
      ++ch.c.tx_data;
      ch.c.tx_bytes += bytes.size();
      if (i > 0) ++ch.c.tx_copies;
      if (dup) out.push_back(Held{ch.addr, bytes});
      out.push_back(Held{ch.addr, std::move(bytes)});
    }
    if (hold) {
      s.held = std::move(out);
      s.held_since = now;
      return;
    }
    for (auto& o : out) send_down(o.to, std::move(o.bytes), now);
    flush_held(s, now);
  }

  void receive_wireguard(Session& s, Clock::time_point now) {
    for (int round = 0; round < 8; ++round) {
      int n = receive(s.wg_fd);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        std::span<const std::uint8_t> d(rbuf.data() + i * kMaxDatagram, rmsgs[i].msg_len);
        on_wireguard(s, d, now);
      }
      if (n < static_cast<int>(kBatch)) return;
    }
  }

  // ---- control -----------------------------------------------------------------------------

  void forget_sessions() {
    for (auto& [t, s] : sessions) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, s->wg_fd, nullptr);
      close(s->wg_fd);
    }
    sessions.clear();
    by_wg_fd.clear();
    by_addr.clear();
    sessions_of_source.clear();
  }

  std::string status_json() {
    boost::json::object o;
    o["policy"] = policy_text(cfg.policy);
    boost::json::array ss;
    auto now = Clock::now();
    for (auto& [t, s] : sessions) {
      boost::json::object so;
      so["session"] = token_hex(t);
      so["next_seq"] = s->next_seq;
      boost::json::array chs;
      for (auto& [id, ch] : s->channels) {
        boost::json::object c;
        c["channel"] = id;
        c["name"] = ch.name;
        c["addr"] = address_text(ch.addr);
        c["live"] = live(*s, ch, now);
        chs.push_back(std::move(c));
      }
      so["channels"] = std::move(chs);
      ss.push_back(std::move(so));
    }
    o["sessions"] = std::move(ss);
    return boost::json::serialize(o);
  }

  std::string command(std::string_view line) {
    auto w = words(line);
    if (w.empty()) return "ERR empty command";
    auto on_off = [](std::string_view v) -> std::optional<bool> {
      if (v == "on") return true;
      if (v == "off") return false;
      return std::nullopt;
    };
    const auto& c = w[0];
    if ((c == "drop" || c == "duplicate" || c == "swap") && w.size() == 2) {
      auto n = number<std::uint32_t>(w[1]);
      if (!n) return "ERR expected a count (0 turns it off)";
      if (c == "drop") faults.drop_every = *n;
      if (c == "duplicate") faults.duplicate_every = *n;
      if (c == "swap") faults.swap_every = *n;
      for (auto& [t, s] : sessions) (c == "drop" ? s->drop_count : c == "duplicate" ? s->duplicate_count : s->swap_count) = 0;
      return "OK";
    }
    if (c == "blackhole" && w.size() == 3) {
      auto id = number<std::uint16_t>(w[1]);
      auto on = on_off(w[2]);
      if (!id || !on) return "ERR usage: blackhole ID on|off";
      std::erase(faults.blackholed, *id);
      if (*on) faults.blackholed.push_back(*id);
      return "OK";
    }
    if (c == "pongs" && (w.size() == 2 || w.size() == 3)) {
      auto on = on_off(w[1]);
      if (!on) return "ERR usage: pongs on|off [ID]";
      if (w.size() == 2) {
        faults.pongs = *on;
        faults.no_pongs.clear();
        return "OK";
      }
      auto id = number<std::uint16_t>(w[2]);
      if (!id) return "ERR usage: pongs on|off [ID]";
      std::erase(faults.no_pongs, *id);
      if (!*on) faults.no_pongs.push_back(*id);
      return "OK";
    }
    if (c == "seq" && w.size() >= 2) {
      if (w[1] == "jump" && w.size() == 3) {
        auto n = number<std::uint32_t>(w[2]);
        if (!n) return "ERR usage: seq jump N";
        for (auto& [t, s] : sessions) s->next_seq += *n;
        return "OK";
      }
      if (w[1] == "reset" && w.size() <= 3) {
        auto v = w.size() == 3 ? number<std::uint32_t>(w[2]) : std::optional<std::uint32_t>(cfg.seq_start);
        if (!v) return "ERR usage: seq reset [VALUE]";
        for (auto& [t, s] : sessions) s->next_seq = *v;
        return "OK";
      }
      return "ERR usage: seq jump N | seq reset [VALUE]";
    }
    if (c == "forget" && w.size() == 1) {
      forget_sessions();
      return "OK";
    }
    if (c == "delay" && w.size() == 3) {
      std::string rule = std::string(w[1]) + "=" + std::string(w[2]);
      auto r = parse_delay_rule(rule);
      if (!r) return "ERR usage: delay CIDR MS";
      set_delay(*r);
      return "OK";
    }
    if (c == "policy" && w.size() == 2) {
      auto p = parse_policy(w[1]);
      if (!p) return "ERR unknown policy (rr, weighted:W,..., all, one:ID)";
      cfg.policy = *p;
      for (auto& [t, s] : sessions) s->distributor = Distributor(*p);
      return "OK";
    }
    if (c == "status" && w.size() == 1) return "OK " + status_json();
    return "ERR unknown command";
  }

  void accept_control() {
    while (true) {
      int fd = accept4(ctl_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      control_clients[fd] = {};
      watch(fd);
    }
  }

  void read_control(int fd) {
    auto& client = control_clients[fd];
    char buf[4096];
    bool closed = false;
    while (true) {
      auto n = read(fd, buf, sizeof buf);
      if (n > 0) {
        client.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    std::size_t at;
    while ((at = client.in.find('\n')) != std::string::npos) {
      auto reply = command(std::string_view(client.in).substr(0, at)) + "\n";
      client.in.erase(0, at + 1);
      // Replies are short; a client that does not read them is dropped.
      if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) closed = true;
    }
    if (closed || client.in.size() > 65536) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      control_clients.erase(fd);
    }
  }

  // ---- timers ------------------------------------------------------------------------------

  void run_due(Clock::time_point now) {
    for (auto& l : lanes) {
      while (!l.up.empty() && l.up.front().due <= now) {
        auto p = std::move(l.up.front());
        l.up.pop_front();
        on_datagram(p.addr, p.bytes, now);
      }
      while (!l.down.empty() && l.down.front().due <= now) {
        to_clients.add(std::move(l.down.front().bytes), &l.down.front().addr);
        l.down.pop_front();
      }
    }
    for (auto& [t, s] : sessions) {
      deliver(*s, s->reorder.flush_expired(now));
      if (!s->held.empty() && now - s->held_since >= 20ms) flush_held(*s, now);
    }
    if (now >= next_expiry_sweep) {
      expire_idle_sessions(now);
      // A few sweeps per idle time: a session outlives its idle time by a quarter at most.
      next_expiry_sweep = now + std::max<Clock::duration>(cfg.session_idle / 4, 1ms);
    }
    if (now >= next_stats) {
      emit_stats(now);
      next_stats = now + cfg.stats_interval;
    }
  }

  Clock::time_point next_deadline() {
    auto t = std::min(next_stats, next_expiry_sweep);
    for (auto& l : lanes) {
      if (!l.up.empty()) t = std::min(t, l.up.front().due);
      if (!l.down.empty()) t = std::min(t, l.down.front().due);
    }
    for (auto& [tk, s] : sessions) {
      if (auto e = s->reorder.buffer().next_expiry()) t = std::min(t, *e);
      if (!s->held.empty()) t = std::min(t, s->held_since + 20ms);
    }
    return t;
  }

  void flush_sends() {
    if (!to_clients.empty()) send_drops += to_clients.flush(udp_fd);
    for (auto& [t, s] : sessions)
      if (!s->to_wg_batch.empty()) s->to_wg_drops += s->to_wg_batch.flush(s->wg_fd);
  }

  void emit_stats(Clock::time_point now) {
    if (!cfg.stats_sink) return;
    auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    for (auto& [t, s] : sessions) {
      auto hex = token_hex(t);
      for (auto& [id, ch] : s->channels) {
        boost::json::object o;
        o["t_ms"] = t_ms;
        o["type"] = "channel";
        o["session"] = hex;
        o["channel"] = id;
        o["name"] = ch.name;
        o["addr"] = address_text(ch.addr);
        o["live"] = live(*s, ch, now);
        o["rx_data"] = ch.c.rx_data;
        o["rx_bytes"] = ch.c.rx_bytes;
        o["rx_copies"] = ch.c.rx_copies;
        o["rx_pings"] = ch.c.rx_pings;
        o["rx_announces"] = ch.c.rx_announces;
        o["tx_pongs"] = ch.c.tx_pongs;
        o["tx_data"] = ch.c.tx_data;
        o["tx_bytes"] = ch.c.tx_bytes;
        o["tx_copies"] = ch.c.tx_copies;
        o["fault_drops"] = ch.c.fault_drops;
        cfg.stats_sink(boost::json::serialize(o));
      }
      boost::json::object o;
      o["t_ms"] = t_ms;
      o["type"] = "session";
      o["session"] = hex;
      o["next_seq"] = s->next_seq;
      o["from_wg"] = s->from_wg;
      o["to_wg"] = s->to_wg;
      o["to_wg_drops"] = s->to_wg_drops;
      o["no_channel"] = s->no_channel;
      o["redelivered"] = s->redelivered;
      const auto r = s->reorder.stats();
      o["late"] = r.late;
      o["duplicate"] = r.duplicate;
      o["gaps"] = r.gaps;
      o["resyncs"] = r.resyncs;
      o["held"] = r.held;
      o["hold_time_max_us"] = r.hold_time_max_us;
      o["pending"] = s->reorder.buffer().pending_count();
      cfg.stats_sink(boost::json::serialize(o));
    }
    boost::json::object o;
    o["t_ms"] = t_ms;
    o["type"] = "aggregator";
    o["sessions"] = sessions.size();
    o["unannounced"] = unannounced;
    o["malformed"] = malformed;
    o["bad_length"] = bad_length;
    o["other_control"] = other_control;
    o["blackholed_announces"] = blackholed_announces;
    o["sessions_refused"] = sessions_refused;
    o["sessions_expired"] = sessions_expired;
    o["send_drops"] = send_drops;
    cfg.stats_sink(boost::json::serialize(o));
  }

  void run() {
    std::array<epoll_event, 64> events{};
    next_stats = Clock::now() + cfg.stats_interval;
    while (true) {
      auto now = Clock::now();
      auto wait = std::max(next_deadline() - now, Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      int n = epoll_pwait2(epfd, events.data(), static_cast<int>(events.size()), &ts, nullptr);
      if (n < 0 && errno != EINTR) {
        fprintf(stderr, "test_aggregator: %s\n", errors::os_error_text("epoll", errno).c_str());
        return;
      }
      now = Clock::now();
      for (int i = 0; i < std::max(n, 0); ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_fd) return;
        if (fd == udp_fd) {
          receive_clients(now);
        } else if (fd == ctl_fd) {
          accept_control();
        } else if (control_clients.contains(fd)) {
          read_control(fd);
        } else if (auto it = by_wg_fd.find(fd); it != by_wg_fd.end()) {
          receive_wireguard(*it->second, now);
        }
      }
      run_due(Clock::now());
      flush_sends();
    }
  }
};

std::expected<std::unique_ptr<Aggregator>, std::string> Aggregator::create(AggregatorConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  for (const auto& r : impl->cfg.delays) impl->set_delay(r);
  auto fail = [](std::string_view what) { return std::unexpected(errors::os_error_text(what, errno)); };
  impl->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (impl->epfd < 0) return fail("epoll");
  impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail("eventfd");
  impl->udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->udp_fd < 0) return fail("socket");
  enlarge_buffers(impl->udp_fd);
  const auto& l = impl->cfg.listen;
  if (bind(impl->udp_fd, reinterpret_cast<const sockaddr*>(&l), sizeof l) != 0)
    return fail("bind " + address_text(l));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(impl->udp_fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl->bound_port = ntohs(bound.sin_port);
  if (!impl->cfg.control_path.empty()) {
    const auto& path = impl->cfg.control_path;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) return std::unexpected("control socket path too long: " + path);
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    // Replace a stale socket left by an earlier run, but never any other kind of file.
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return std::unexpected("control path exists and is not a socket: " + path);
      unlink(path.c_str());
    }
    impl->ctl_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->ctl_fd < 0) return fail("control socket");
    // Faults are for whoever started the aggregator only.
    fchmod(impl->ctl_fd, 0600);
    auto old = umask(0177);
    int rc = bind(impl->ctl_fd, reinterpret_cast<const sockaddr*>(&un), sizeof un);
    umask(old);
    if (rc != 0) {
      int err = errno;
      close(impl->ctl_fd);
      impl->ctl_fd = -1;
      errno = err;
      return fail("bind " + path);
    }
    if (listen(impl->ctl_fd, 8) != 0) return fail("listen " + path);
  }
  impl->watch(impl->wake_fd);
  impl->watch(impl->udp_fd);
  if (impl->ctl_fd >= 0) impl->watch(impl->ctl_fd);
  return std::unique_ptr<Aggregator>(new Aggregator(std::move(impl)));
}

Aggregator::Aggregator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aggregator::~Aggregator() = default;
std::uint16_t Aggregator::port() const { return impl_->bound_port; }
void Aggregator::run() { impl_->run(); }
void Aggregator::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(impl_->wake_fd, &one, sizeof one);
}

std::expected<std::string, std::string> send_control(const std::string& path, std::string_view command) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) return std::unexpected("control socket path too long");
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errors::os_error_text("socket", errno));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0) {
    auto e = errors::os_error_text("connect " + path, errno);
    close(fd);
    return std::unexpected(e);
  }
  std::string line(command);
  line += '\n';
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return std::unexpected("could not send the command");
  }
  std::string reply;
  char buf[4096];
  while (reply.find('\n') == std::string::npos) {
    auto n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto nl = reply.find('\n');
  if (nl == std::string::npos) return std::unexpected("no reply from the aggregator");
  return reply.substr(0, nl);
}

}  // namespace corvane::test_aggregator
