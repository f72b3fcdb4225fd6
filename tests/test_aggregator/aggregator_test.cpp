// The aggregator stand-in driven on loopback: clients are UDP sockets speaking the bonding
// wire format, the WireGuard server is one more UDP socket.
#include "test_aggregator/aggregator.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "relay_common/bonding.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace ta = corvane::test_aggregator;
namespace rc = corvane::relay_common;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

const rc::SessionToken TOKEN = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const rc::SessionToken OTHER_TOKEN = {0xAA, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

sockaddr_in loopback(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

class Udp {
 public:
  explicit Udp(const char* ip = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback(ip, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~Udp() { close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  sockaddr_in address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  void send_to(const sockaddr_in& to, const Bytes& b) {
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }
  std::optional<Bytes> recv(std::chrono::milliseconds wait = 1000ms, sockaddr_in* from = nullptr) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes b(65536);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    auto n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    if (from) *from = src;
    return b;
  }
  // Everything that arrives until the socket stays quiet for `quiet`.
  std::vector<Bytes> drain(std::chrono::milliseconds quiet = 150ms) {
    std::vector<Bytes> out;
    while (auto b = recv(quiet)) out.push_back(std::move(*b));
    return out;
  }

 private:
  int fd_ = -1;
};

Bytes announce(const rc::SessionToken& token, std::uint16_t id, std::string name = "eth0") {
  rc::ChannelAnnounce a{token, {id, std::move(name), rc::InterfaceType::Ethernet}, 0};
  return rc::control_datagram(id, a);
}

Bytes ping(std::uint16_t header_id, std::uint16_t ping_id, std::uint32_t ts) {
  auto d = rc::control_datagram(header_id, rc::Ping{ping_id, ts});
  return d;
}

Bytes data(std::uint16_t id, std::uint32_t seq, const Bytes& payload, std::uint8_t kind = rc::KIND_DATA) {
  rc::BondingHeader h;
  h.kind = kind;
  h.channel_id = id;
  h.sequence = seq;
  h.payload_len = static_cast<std::uint16_t>(payload.size());
  Bytes out(rc::HEADER_SIZE + payload.size());
  (void)h.write_to(out);
  std::copy(payload.begin(), payload.end(), out.begin() + rc::HEADER_SIZE);
  return out;
}

Bytes payload_of(std::uint32_t n) {
  // Distinct, and long enough to look like a WireGuard datagram.
  Bytes p(64, 0x5A);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return p;
}

std::uint32_t number_of(const Bytes& payload) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{payload.at(i)} << (8 * i);
  return n;
}

rc::BondingHeader header_of(const Bytes& d) {
  auto r = rc::BondingHeader::read_from(d);
  EXPECT_TRUE(std::holds_alternative<rc::BondingHeader>(r));
  return std::holds_alternative<rc::BondingHeader>(r) ? std::get<rc::BondingHeader>(r) : rc::BondingHeader{};
}

Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

class AggregatorTest : public ::testing::Test {
 protected:
  void start(std::function<void(ta::AggregatorConfig&)> tweak = {}) {
    ta::AggregatorConfig cfg;
    cfg.listen = loopback("127.0.0.1", 0);
    cfg.wireguard = wg.address();
    cfg.control_path = dir.path() / "control";
    cfg.stats_interval = 50ms;
    cfg.stats_sink = [this](std::string_view line) {
      {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      }
      stats_written.notify_all();
    };
    if (tweak) tweak(cfg);
    auto a = ta::Aggregator::create(std::move(cfg));
    ASSERT_TRUE(a.has_value()) << a.error();
    agg = std::move(*a);
    where = loopback("127.0.0.1", agg->port());
    thread = std::thread([this] { agg->run(); });
  }
  void TearDown() override {
    if (agg) {
      agg->stop();
      thread.join();
    }
  }

  std::string ctl(std::string_view command) {
    auto r = ta::send_control(dir.path() / "control", command);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or("");
  }

  // Announces `id` from `sock` and waits until the aggregator lists it, so a following
  // datagram cannot overtake the announce.
  void join(Udp& sock, std::uint16_t id, const rc::SessionToken& token = TOKEN) {
    sock.send_to(where, announce(token, id));
    auto addr = sock.address();
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    auto want = "\"addr\":\"" + std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port)) + "\"";
    if (!corvane::testing::eventually([&] { return ctl("status").find(want) != std::string::npos; }, 1s))
      ADD_FAILURE() << "channel " << id << " never listed";
  }

  // Whether the status lists channel `id` (of any session) as live.
  bool listed_live(std::uint16_t id) {
    auto status = boost::json::parse(ctl("status").substr(3));
    for (const auto& s : status.at("sessions").as_array())
      for (const auto& c : s.at("channels").as_array())
        if (c.at("channel").as_int64() == id) return c.at("live").as_bool();
    return false;
  }

  // The counter line matching `type` (and `channel`, for channel lines) of the second stats
  // round written after this call: that round began after the aggregator had read every
  // datagram sent before the call.
  boost::json::object counters(std::string_view type, int channel = -1) {
    const auto matches = [&](const boost::json::object& o) {
      return o.at("type").as_string() == type && (channel < 0 || o.at("channel").as_int64() == channel);
    };
    std::unique_lock lock(mu);
    const std::size_t before = lines.size();
    boost::json::object latest;
    const bool written = stats_written.wait_for(lock, 5s, [&] {
      int rounds = 0;
      for (std::size_t i = before; i < lines.size(); ++i) {
        auto o = boost::json::parse(lines[i]).as_object();
        if (!matches(o)) continue;
        latest = std::move(o);
        ++rounds;
      }
      return rounds >= 2;
    });
    if (!written) ADD_FAILURE() << "no counter line of type " << type << " in two stats rounds";
    return latest;
  }

  // The first datagram wireguard-go would see, so the test can answer the session's socket.
  sockaddr_in session_socket(Udp& client, std::uint16_t id) {
    client.send_to(where, data(id, 0, payload_of(1000)));
    sockaddr_in from{};
    auto got = wg.recv(1000ms, &from);
    EXPECT_TRUE(got.has_value());
    return from;
  }

  corvane::testing::TempDir dir;
  Udp wg;
  std::unique_ptr<ta::Aggregator> agg;
  sockaddr_in where{};
  std::thread thread;
  std::mutex mu;
  std::condition_variable stats_written;
  std::vector<std::string> lines;
};

TEST(AggregatorPolicy, ParsesAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  };
  const Case cases[] = {
      {"rr", true, "rr"},           {"all", true, "all"},
      {"one:3", true, "one:3"},     {"weighted:3,1", true, "weighted:3,1"},
      {"weighted:0,2", true, "weighted:0,2"},
      {"weighted:", false, ""},     {"weighted:0,0", false, ""},
      {"weighted:3,,1", false, ""}, {"one:", false, ""},
      {"one:70000", false, ""},     {"round", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ta::parse_policy(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(ta::policy_text(*p), c.back);
    }
  }
  EXPECT_TRUE(ta::parse_delay_rule("10.1.0.0/24=20").has_value());
  EXPECT_EQ(ta::parse_delay_rule("10.1.0.7/24=20")->net, 0x0A010000u);
  for (auto bad : {"10.1.0.0/24", "10.1.0.0/33=5", "nowhere=5", "10.1.0.0/24=-1", "10.1.0.0/24=x"})
    EXPECT_FALSE(ta::parse_delay_rule(bad).has_value()) << bad;
}

TEST(AggregatorPolicy, WeightedSharesAreExactAndSurviveAChannelLeaving) {
  ta::Distributor d(*ta::parse_policy("weighted:3,1,0"));
  std::map<std::uint16_t, int> count;
  for (int i = 0; i < 400; ++i) count[d.pick({1, 2, 3}).at(0)]++;
  EXPECT_EQ(count[1], 300);
  EXPECT_EQ(count[2], 100);
  EXPECT_EQ(count[3], 0);
  // Unlisted ids weigh 1; a window of the weights' sum is exact whatever came before.
  count.clear();
  for (int i = 0; i < 500; ++i) count[d.pick({1, 4}).at(0)]++;
  EXPECT_EQ(count[1], 375);
  EXPECT_EQ(count[4], 125);
  // Interleaved, not in runs: with 3:1 no channel gets four in a row.
  std::vector<std::uint16_t> seq;
  for (int i = 0; i < 40; ++i) seq.push_back(d.pick({1, 2}).at(0));
  for (std::size_t i = 0; i + 3 < seq.size(); ++i)
    EXPECT_FALSE(seq[i] == seq[i + 1] && seq[i] == seq[i + 2] && seq[i] == seq[i + 3]) << i;
  EXPECT_TRUE(d.pick({}).empty());
}

TEST_F(AggregatorTest, PingIsAnsweredOnlyForAnnouncedChannelsWithTheExactPongBytes) {
  start();
  Udp client;
  // Not announced yet: nothing comes back, and the datagram is counted.
  client.send_to(where, ping(3, 3, 0x01020304));
  client.send_to(where, data(3, 0, payload_of(1)));
  EXPECT_FALSE(client.recv(200ms).has_value());
  EXPECT_FALSE(wg.recv(50ms).has_value());
  EXPECT_EQ(counters("aggregator").at("unannounced").as_int64(), 2);

  join(client, 3);
  client.send_to(where, ping(3, 3, 0x01020304));
  auto pong = client.recv();
  ASSERT_TRUE(pong.has_value());
  // Header: control, channel 3, sequence 0, 14 payload bytes; Pong{3, extra 0, echo}.
  EXPECT_EQ(*pong, hex("B0 02 0003 00000000 00000000 000E 0000  03000000 0300 00000000 04030201"));
  // Header and ping ids are echoed as received, each in its own place.
  client.send_to(where, ping(3, 9, 0xFFFFFFFF));
  pong = client.recv();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(*pong, hex("B0 02 0003 00000000 00000000 000E 0000  03000000 0900 00000000 FFFFFFFF"));

  // Announcing again changes nothing: one channel, counters kept.
  client.send_to(where, announce(TOKEN, 3));
  client.send_to(where, ping(3, 3, 7));
  ASSERT_TRUE(client.recv().has_value());
  auto status = ctl("status");
  auto sessions = boost::json::parse(status.substr(3)).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("channels").as_array().size(), 1u);
  auto ch = counters("channel", 3);
  EXPECT_EQ(ch.at("rx_pings").as_int64(), 3);
  EXPECT_EQ(ch.at("tx_pongs").as_int64(), 3);
  EXPECT_EQ(ch.at("rx_announces").as_int64(), 2);
}

TEST_F(AggregatorTest, ChannelsAreTokenAndIdAtTheAnnouncedAddress) {
  start();
  Udp a, b, c;
  join(a, 1);
  join(b, 2);
  join(c, 1, OTHER_TOKEN);  // same id, other session
  auto status = boost::json::parse(ctl("status").substr(3)).at("sessions").as_array();
  ASSERT_EQ(status.size(), 2u);
  // Channel 1 of TOKEN moves to a new socket (the interface was re-addressed): the old
  // socket speaks for nobody any more.
  Udp moved;
  join(moved, 1);
  a.send_to(where, ping(1, 1, 5));
  EXPECT_FALSE(a.recv(200ms).has_value());
  moved.send_to(where, ping(1, 1, 5));
  EXPECT_TRUE(moved.recv().has_value());
  c.send_to(where, ping(1, 1, 5));
  EXPECT_TRUE(c.recv().has_value());
  // A socket that announces another channel gives up its old one.
  join(b, 4);
  status = boost::json::parse(ctl("status").substr(3)).at("sessions").as_array();
  std::size_t channels = 0;
  for (auto& s : status) channels += s.at("channels").as_array().size();
  EXPECT_EQ(channels, 3u);  // TOKEN: 1 (moved) and 4; OTHER_TOKEN: 1
}

TEST_F(AggregatorTest, UpstreamIsLengthCheckedDedupedOrderedAndForwarded) {
  start([](auto& cfg) { cfg.reorder_timeout_ms = 40; });
  Udp a, b;
  join(a, 1);
  join(b, 2);
  // Short, bad magic, and a payload_len past the datagram's end: never forwarded.
  a.send_to(where, Bytes(15, 0xB0));
  auto wrong_magic = data(1, 0, payload_of(0));
  wrong_magic[0] = 0xB1;
  a.send_to(where, wrong_magic);
  auto truncated = data(1, 0, payload_of(0));
  truncated.resize(truncated.size() - 1);
  a.send_to(where, truncated);
  // Out of order over two links, with a copy of every packet on the other link.
  for (std::uint32_t s : {0u, 2u, 1u, 3u}) {
    a.send_to(where, data(1, s, payload_of(s)));
    b.send_to(where, data(2, s, payload_of(s), rc::KIND_DUPLICATE));
  }
  std::vector<std::uint32_t> got;
  for (auto& p : wg.drain()) got.push_back(number_of(p));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // A gap is waited for only up to the timeout, then skipped; the late packet is dropped.
  a.send_to(where, data(1, 5, payload_of(5)));
  auto t0 = std::chrono::steady_clock::now();
  auto five = wg.recv(1000ms);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(number_of(*five), 5u);
  EXPECT_GE(waited, 35ms);
  EXPECT_LT(waited, 500ms);
  a.send_to(where, data(1, 4, payload_of(4)));
  EXPECT_FALSE(wg.recv(150ms).has_value());

  auto agg_counters = counters("aggregator");
  EXPECT_EQ(agg_counters.at("malformed").as_int64(), 2);
  EXPECT_EQ(agg_counters.at("bad_length").as_int64(), 1);
  auto s = counters("session");
  EXPECT_EQ(s.at("to_wg").as_int64(), 5);
  EXPECT_EQ(s.at("redelivered").as_int64(), 0);
  EXPECT_EQ(counters("channel", 2).at("rx_copies").as_int64(), 4);
}

// A client started again on the same session (same token, same channel ids, new sockets)
// numbers from 0 again. Its first datagrams are WireGuard handshakes, one every few seconds: if
// they were taken for stragglers of the old numbering, or the answer went down a channel of the
// old process, the tunnel would not come up for a long time.
TEST_F(AggregatorTest, AClientStartedAgainOnTheSessionIsOrderedAfresh) {
  start([](auto& cfg) {
    cfg.reorder_timeout_ms = 1000;
    cfg.live_window = 5s;  // the old channels stay live for the whole test unless told apart
  });
  std::vector<std::uint32_t> got;
  const auto forwarded = [&] {
    got.clear();
    for (auto& p : wg.drain()) got.push_back(number_of(p));
    return got;
  };
  sockaddr_in session{};
  {
    Udp a, b, c;
    join(a, 1);
    join(b, 2);
    join(c, 3);
    a.send_to(where, data(1, 0, payload_of(0)));
    ASSERT_TRUE(wg.recv(1000ms, &session).has_value());
    for (std::uint32_t s = 1; s < 40; ++s) (s % 2 ? b : c).send_to(where, data(s % 2 ? 2 : 3, s, payload_of(s)));
    // 40 is lost; 41 waits for it when the client goes away.
    a.send_to(where, data(1, 41, payload_of(41)));
    EXPECT_EQ(forwarded().size(), 39u);
  }
  // The new client has two links; it announces channel 1 first.
  Udp a2, b2;
  join(a2, 1);
  // What the old numbering held goes out first, then the new client's numbers from 0 at once.
  a2.send_to(where, data(1, 0, payload_of(1000)));
  a2.send_to(where, data(1, 1, payload_of(1001)));
  EXPECT_EQ(forwarded(), (std::vector<std::uint32_t>{41, 1000, 1001}));
  // WireGuard's answers go down the new client's channel only, not the old 2 and 3.
  for (std::uint32_t i = 0; i < 3; ++i) wg.send_to(session, payload_of(2000 + i));
  EXPECT_EQ(a2.drain().size(), 3u);
  // The second channel's move is part of the same start: its copy of 1 is a duplicate, and 2
  // is next in order.
  join(b2, 2);
  b2.send_to(where, data(2, 1, payload_of(1001), rc::KIND_DUPLICATE));
  b2.send_to(where, data(2, 2, payload_of(1002)));
  EXPECT_EQ(forwarded(), (std::vector<std::uint32_t>{1002}));
  // The counters run on over the start: 40 was given up; the new numbers, though the old
  // client used them too, were forwarded once each.
  auto s = counters("session");
  EXPECT_EQ(s.at("to_wg").as_int64(), 44);
  EXPECT_EQ(s.at("gaps").as_int64(), 1);
  EXPECT_EQ(s.at("duplicate").as_int64(), 1);
  EXPECT_EQ(s.at("redelivered").as_int64(), 0);
}

TEST_F(AggregatorTest, DownstreamSequenceStartsWhereToldAndWraps) {
  start([](auto& cfg) { cfg.seq_start = 4294967294u; });
  Udp a;
  join(a, 1);
  auto session = session_socket(a, 1);
  for (std::uint32_t i = 0; i < 4; ++i) wg.send_to(session, payload_of(i));
  std::vector<std::uint32_t> seqs;
  for (auto& d : a.drain()) {
    auto h = header_of(d);
    EXPECT_EQ(h.kind, rc::KIND_DATA);
    EXPECT_EQ(h.channel_id, 1);
    EXPECT_EQ(h.payload_len, d.size() - rc::HEADER_SIZE);
    seqs.push_back(h.sequence);
  }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{4294967294u, 4294967295u, 0, 1}));
}

TEST_F(AggregatorTest, PoliciesShareDownstreamOverLiveChannels) {
  struct Case {
    const char* policy;
    std::map<std::uint16_t, int> per_channel;  // of 120 datagrams
    int copies;                                // kind-1 datagrams in all
  };
  const Case cases[] = {
      {"rr", {{1, 40}, {2, 40}, {3, 40}}, 0},
      {"weighted:1,2,3", {{1, 20}, {2, 40}, {3, 60}}, 0},
      {"all", {{1, 120}, {2, 120}, {3, 120}}, 240},
      {"one:2", {{1, 0}, {2, 120}, {3, 0}}, 0},
  };
  start([](auto& cfg) { cfg.live_window = 1000ms; });
  Udp a, b, c, quiet;
  join(a, 1);
  join(b, 2);
  join(c, 3);
  join(quiet, 4);
  auto session = session_socket(a, 1);
  Udp* socks[] = {&a, &b, &c};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.policy);
    ASSERT_EQ(ctl(std::string("policy ") + k.policy), "OK");
    // Channel 4 stays silent past the live window; 1 to 3 are heard just before the burst.
    ASSERT_TRUE(corvane::testing::eventually([&] { return !listed_live(4); })) << "channel 4 stayed live";
    for (int i = 1; i <= 3; ++i) socks[i - 1]->send_to(where, ping(static_cast<std::uint16_t>(i), 0, 1));
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(socks[i - 1]->drain(50ms).empty()) << "no pong on channel " << i;
    quiet.drain(10ms);
    for (std::uint32_t i = 0; i < 120; ++i) wg.send_to(session, payload_of(i));
    int copies = 0;
    std::map<std::uint32_t, int> firsts;  // sequence -> kind-0 copies
    for (int i = 1; i <= 3; ++i) {
      auto got = socks[i - 1]->drain();
      EXPECT_EQ(static_cast<int>(got.size()), k.per_channel.at(static_cast<std::uint16_t>(i))) << "channel " << i;
      for (auto& d : got) {
        auto h = header_of(d);
        EXPECT_EQ(h.channel_id, i);
        if (h.kind == rc::KIND_DUPLICATE) {
          ++copies;
        } else {
          firsts[h.sequence]++;
        }
      }
    }
    EXPECT_TRUE(quiet.drain(10ms).empty());
    EXPECT_EQ(copies, k.copies);
    // Every sequence number leaves exactly once as a first copy.
    EXPECT_EQ(firsts.size(), 120u);
    for (auto& [seq, n] : firsts) EXPECT_EQ(n, 1) << seq;
  }
}

TEST_F(AggregatorTest, ControlFaultsShapeWhatTheClientSees) {
  start();
  Udp a, b;
  join(a, 1);
  join(b, 2);
  auto session = session_socket(a, 1);
  ASSERT_EQ(ctl("policy one:1"), "OK");
  auto seqs_after = [&](std::string_view command, int n) {
    // Heard within the last second, so the channel stays live.
    a.send_to(where, ping(1, 1, 1));
    EXPECT_TRUE(a.recv().has_value());
    EXPECT_EQ(ctl(command), "OK");
    for (int i = 0; i < n; ++i) wg.send_to(session, payload_of(static_cast<std::uint32_t>(i)));
    std::vector<std::uint32_t> seqs;
    for (auto& d : a.drain()) seqs.push_back(header_of(d).sequence);
    return seqs;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(seqs_after("drop 3", 6), (V{0, 1, 3, 4}));
  EXPECT_EQ(seqs_after("drop 0", 2), (V{6, 7}));
  EXPECT_EQ(seqs_after("duplicate 2", 4), (V{8, 9, 9, 10, 11, 11}));
  EXPECT_EQ(seqs_after("duplicate 0", 1), (V{12}));
  EXPECT_EQ(seqs_after("swap 2", 4), (V{13, 15, 14, 16}));
  EXPECT_EQ(seqs_after("swap 0", 1), (V{17}));
  EXPECT_EQ(seqs_after("seq jump 100", 2), (V{118, 119}));
  EXPECT_EQ(seqs_after("seq reset 7", 1), (V{7}));
  EXPECT_EQ(seqs_after("seq reset", 1), (V{0}));

  // Pongs: all off, then one channel off.
  EXPECT_EQ(ctl("pongs off"), "OK");
  a.send_to(where, ping(1, 1, 1));
  EXPECT_FALSE(a.recv(150ms).has_value());
  EXPECT_EQ(ctl("pongs on"), "OK");
  EXPECT_EQ(ctl("pongs off 2"), "OK");
  a.send_to(where, ping(1, 1, 1));
  b.send_to(where, ping(2, 2, 1));
  EXPECT_TRUE(a.recv().has_value());
  EXPECT_FALSE(b.recv(150ms).has_value());
  EXPECT_EQ(ctl("pongs on 2"), "OK");

  // Blackhole: nothing from or to channel 1; channel 2 unaffected.
  EXPECT_EQ(ctl("blackhole 1 on"), "OK");
  a.send_to(where, ping(1, 1, 1));
  a.send_to(where, data(1, 1, payload_of(1)));
  b.send_to(where, ping(2, 2, 1));
  wg.send_to(session, payload_of(50));
  EXPECT_TRUE(b.recv().has_value());
  EXPECT_TRUE(a.drain().empty());
  EXPECT_FALSE(wg.recv(100ms).has_value());
  EXPECT_EQ(ctl("blackhole 1 off"), "OK");
  a.send_to(where, ping(1, 1, 1));
  EXPECT_TRUE(a.recv().has_value());

  // Forget: every channel is unannounced until it announces again.
  EXPECT_EQ(ctl("forget"), "OK");
  a.send_to(where, ping(1, 1, 1));
  EXPECT_FALSE(a.recv(150ms).has_value());
  join(a, 1);
  a.send_to(where, ping(1, 1, 1));
  EXPECT_TRUE(a.recv().has_value());

  for (auto bad : {"drop", "drop x", "blackhole 1 maybe", "seq jump", "policy zig", "launch", "delay 10.0.0.0/8"})
    EXPECT_TRUE(ctl(bad).starts_with("ERR")) << bad;
}

TEST_F(AggregatorTest, LinksAreDelayedBySourceSubnetBothWays) {
  // 127.0.0.0/8 is all loopback, so two subnets stand for two links.
  start([](auto& cfg) { cfg.delays.push_back(*ta::parse_delay_rule("127.0.2.0/24=40")); });
  Udp slow("127.0.2.5"), fast("127.0.3.5");
  join(slow, 1);
  join(fast, 2);
  auto rtt = [&](Udp& s, std::uint16_t id) {
    auto t0 = std::chrono::steady_clock::now();
    s.send_to(where, ping(id, id, 1));
    EXPECT_TRUE(s.recv().has_value());
    return std::chrono::steady_clock::now() - t0;
  };
  auto slow_rtt = rtt(slow, 1);
  EXPECT_GE(slow_rtt, 80ms);  // 40 ms each way
  EXPECT_LT(slow_rtt, 400ms);
  EXPECT_LT(rtt(fast, 2), 30ms);
  // Changed at run time; 0 turns it off.
  ASSERT_EQ(ctl("delay 127.0.2.0/24 0"), "OK");
  EXPECT_LT(rtt(slow, 1), 30ms);
}

// Any sender can announce a new token: sessions are capped per source address and in total,
// and an idle one is forgotten (its channels stop being answered), which makes room again.
TEST_F(AggregatorTest, SessionsAreCappedPerSourceAndInTotalAndAgeOut) {
  start([](auto& cfg) {
    cfg.max_sessions_per_source = 2;
    cfg.max_sessions = 3;
    cfg.session_idle = 1000ms;
  });
  const auto token = [](std::uint8_t n) {
    rc::SessionToken t = TOKEN;
    t[0] = n;
    return t;
  };
  const auto sessions = [&] { return boost::json::parse(ctl("status").substr(3)).at("sessions").as_array().size(); };
  // Announces and says whether the channel's ping is answered (a refused announce makes none).
  const auto answered = [&](Udp& sock, std::uint8_t n) {
    sock.send_to(where, announce(token(n), 1));
    sock.send_to(where, ping(1, 1, 7));
    return sock.recv(150ms).has_value();
  };
  Udp a1, a2, a3;
  Udp b1("127.0.0.2"), c1("127.0.0.3");
  EXPECT_TRUE(answered(a1, 1));
  EXPECT_TRUE(answered(a2, 2));
  EXPECT_FALSE(answered(a3, 3)) << "a third session from one source";
  EXPECT_TRUE(answered(b1, 4));
  EXPECT_FALSE(answered(c1, 5)) << "a fourth session in all";
  EXPECT_EQ(sessions(), 3u);
  EXPECT_EQ(counters("aggregator").at("sessions_refused").as_int64(), 2);

  // a1 keeps talking; the other two go quiet and are forgotten, a1's session made with them is not.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::size_t left = sessions();
  while (left != 1 && std::chrono::steady_clock::now() < give_up) {
    a1.send_to(where, ping(1, 1, 8));
    ASSERT_TRUE(a1.recv(300ms).has_value()) << "a1's session was forgotten while it talked";
    // Paces a1's pings, well inside the idle time; the loop ends on the count, not on time.
    std::this_thread::sleep_for(100ms);
    left = sessions();
  }
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(counters("aggregator").at("sessions_expired").as_int64(), 2);
  a2.send_to(where, ping(1, 1, 9));
  EXPECT_FALSE(a2.recv(200ms).has_value()) << "a forgotten session's channel is still answered";
  // Room again, for the source that was full and for the one refused by the total.
  EXPECT_TRUE(answered(a3, 3));
  EXPECT_TRUE(answered(c1, 5));
  EXPECT_EQ(sessions(), 3u);
}

TEST(AggregatorSetup, RefusesAControlPathThatIsNotASocket) {
  corvane::testing::TempDir dir;
  auto file = dir.path() / "control";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  ta::AggregatorConfig cfg;
  cfg.listen = loopback("127.0.0.1", 0);
  cfg.wireguard = loopback("127.0.0.1", 9);
  cfg.control_path = file;
  auto a = ta::Aggregator::create(std::move(cfg));
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().find("not a socket"), std::string::npos);
}

}  // namespace
