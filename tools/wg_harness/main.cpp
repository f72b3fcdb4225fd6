// wg_harness: a minimal WireGuard endpoint made of the TUN device, one UDP socket and the
// protocol engine, for interoperability tests against other WireGuard implementations.
//
//   wg_harness --mode initiator|responder --private-key-file FILE --peer-public-key B64
//              --address A.B.C.D [--tun NAME] [--mtu N] [--listen-port N] [--endpoint IP:PORT]
//
// The initiator sends a handshake at once to --endpoint. The responder waits and answers from
// wherever an authenticated datagram came from (and also starts handshakes itself when it has
// traffic and knows --endpoint). Events go to standard error, one line each, prefixed with the
// milliseconds since start; SIGINT/SIGTERM end it with a summary line.
#include "text/trim.hpp"
#include "tun/tun_device.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::udp;
using corvane::wireguard::TunnResult;
using Kind = TunnResult::Kind;

namespace {

// Captured during static initialization, so every logged time counts from program start rather
// than from the first call to say.
const auto start_time = std::chrono::steady_clock::now();

// Writes one stderr line prefixed with elapsed milliseconds and flushes it at once, so the lines
// stay in order with other output and survive a kill.
void say(const std::string& line) {
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_time).count();
  std::fprintf(stderr, "[wg_harness %9.1f ms] %s\n", ms, line.c_str());
  std::fflush(stderr);
}

struct Options {
  std::string mode;
  std::string private_key_file;
  std::string peer_public_key;
  std::string address;
  std::string tun = "utun99";
  // Default MTU for the TUN device; --mtu replaces it.
  std::uint16_t mtu = 1420;
  // Zero lets the operating system choose the UDP port; start logs the port actually bound.
  std::uint16_t listen_port = 0;
  // For the initiator this is required and is where sending starts; for the responder it is only
  // an optional first peer.
  std::optional<udp::endpoint> endpoint;
};

// Every flag takes exactly one value, so a trailing flag without a value, an unknown flag, a bad
// number or a bad address yields nullopt and main prints the usage text.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    try {
      if (k == "--mode") o.mode = v;
      else if (k == "--private-key-file") o.private_key_file = v;
      else if (k == "--peer-public-key") o.peer_public_key = v;
      else if (k == "--address") o.address = v;
      else if (k == "--tun") o.tun = v;
      else if (k == "--mtu") o.mtu = static_cast<std::uint16_t>(std::stoul(v));
      else if (k == "--listen-port") o.listen_port = static_cast<std::uint16_t>(std::stoul(v));
      else if (k == "--endpoint") {
        const auto colon = v.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        // The last colon splits host from port, so the host part must be a bare IPv4 or IPv6
        // address; make_address throws on anything else and the catch below turns that into
        // nullopt.
        o.endpoint = udp::endpoint(asio::ip::make_address(v.substr(0, colon)),
                                   static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1))));
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Mode must be one of the two names and the key file, peer key and address must be present; only
  // the initiator must also have --endpoint.
  if ((o.mode != "initiator" && o.mode != "responder") || o.private_key_file.empty() ||
      o.peer_public_key.empty() || o.address.empty())
    return std::nullopt;
  if (o.mode == "initiator" && !o.endpoint) return std::nullopt;
  return o;
}

class Harness {
 public:
  // The socket binds the IPv4 wildcard on listen_port, and peer_ starts as --endpoint, which may
  // be empty for a responder.
  Harness(asio::io_context& io, Options opts, std::unique_ptr<corvane::wireguard::Tunnel> engine,
          std::unique_ptr<corvane::tun::TunDevice> tun)
      : io_(io), opts_(std::move(opts)), engine_(std::move(engine)), tun_(std::move(tun)),
        socket_(io, udp::endpoint(udp::v4(), opts_.listen_port)), peer_(opts_.endpoint) {}

  void start() {
    // Bursts from a fast peer overflow the default socket buffers long before the CPU is busy.
    boost::system::error_code ec;
    // 4 << 20 is 4 MiB; the error code is ignored, so a refused size just leaves the system
    // default.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    say("listening on UDP port " + std::to_string(socket_.local_endpoint().port()) + ", device " +
        tun_->name() + " mtu " + std::to_string(tun_->mtu()) + ", mode " + opts_.mode);
    if (opts_.mode == "initiator") {
      std::vector<std::uint8_t> out(65536);
      // The initiator's first initiation is sent here, before the three coroutines are spawned;
      // they only begin running once main calls io.run.
      auto r = engine_->format_handshake_initiation(out);
      first_initiation_ = std::chrono::steady_clock::now();
      send(r, "handshake initiation");
    }
    asio::co_spawn(io_, device_to_network(), asio::detached);
    asio::co_spawn(io_, network_to_device(), asio::detached);
    asio::co_spawn(io_, timers(), asio::detached);
  }

  // Called from the signal handler; lists the engine's counters and then each distinct error with
  // its total count, including the ones note_error stopped printing.
  void summary() {
    const auto s = engine_->stats();
    std::ostringstream os;
    os << "summary: handshakes " << s.handshakes_completed << ", tx " << s.tx_bytes << " B, rx "
       << s.rx_bytes << " B";
    for (const auto& [name, count] : errors_) os << ", " << name << " x" << count;
    say(os.str());
  }

 private:
  // Only WriteToNetwork results reach the wire; errors are recorded and every other kind is
  // dropped silently.
  void send(const TunnResult& r, const char* what) {
    if (r.kind == Kind::Error) {
      note_error(what, r);
      return;
    }
    if (r.kind != Kind::WriteToNetwork) return;
    if (!peer_) return;  // a responder that has not heard from anyone yet
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(r.packet.data(), r.packet.size()), *peer_, 0, ec);
    if (ec) say(std::string("send error (") + what + "): " + ec.message());
  }

  // Keys combine the call site with the engine's description, so each distinct failure is printed
  // for its first five occurrences only (counts 0 to 4 pass the test) while the count keeps
  // rising.
  void note_error(const char* where, const TunnResult& r) {
    const std::string key = std::string(where) + " " + corvane::wireguard::describe(r);
    if (errors_[key]++ < 5) say(key);
  }

  // Polls the engine's handshake counter and logs only when it has changed since the last call;
  // first_initiation_ is set only by the initiator, so the time-to-first-handshake appears only in
  // that mode.
  void check_handshake() {
    const auto n = engine_->stats().handshakes_completed;
    if (n == handshakes_) return;
    handshakes_ = n;
    std::ostringstream os;
    os << "handshake complete (#" << n << ")";
    if (n == 1 && first_initiation_) {
      os << " in " << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *first_initiation_).count()
         << " ms from the first initiation";
    }
    say(os.str());
  }

  asio::awaitable<void> device_to_network() {
    std::vector<std::uint8_t> in(65536), out(65536);
    for (;;) {
      auto n = co_await tun_->read(in);
      if (!n) {
        say("TUN read error: " + n.error().message());
        continue;
      }
      std::size_t len = *n;
      // One wake-up, then whatever else is already waiting (bounded, so the other directions
      // get their turn).
      for (int burst = 0; burst < 64; ++burst) {
        // A zero-length read is skipped rather than encapsulated.
        if (len > 0) send(engine_->encapsulate(std::span(in.data(), len), out), "encapsulate");
        auto more = tun_->try_read(in);
        // Stops on a read error or when nothing more is waiting, and the outer co_await read
        // resumes waiting.
        if (!more || !*more) break;
        len = **more;
      }
    }
  }

  asio::awaitable<void> network_to_device() {
    std::vector<std::uint8_t> in(65536), out(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        say("UDP receive error: " + ec.message());
        continue;
      }
      // The engine receives the source as address bytes followed by the port, high byte first: 4 +
      // 2 bytes for IPv4 or 16 + 2 for IPv6, hence 18. Port 51820 (0xCA6C), for example, becomes
      // 0xCA then 0x6C.
      std::array<std::uint8_t, 18> source{};
      std::size_t source_len = 0;
      if (from.address().is_v4()) {
        auto b = from.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), source.begin());
        source_len = 4;
      } else {
        auto b = from.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), source.begin());
        source_len = 16;
      }
      source[source_len++] = static_cast<std::uint8_t>(from.port() >> 8);
      source[source_len++] = static_cast<std::uint8_t>(from.port());

      auto r = engine_->decapsulate(std::span(in.data(), n), out, std::span(source.data(), source_len));
      if (r.kind == Kind::Error) {
        note_error("decapsulate", r);
        continue;
      }
      // The datagram authenticated (or was a cookie reply to our own message): answer there.
      peer_ = from;
      if (r.kind == Kind::WriteToNetwork) {
        send(r, "decapsulate");
      } else if (r.kind == Kind::WriteToTunnelV4 || r.kind == Kind::WriteToTunnelV6) {
        auto w = co_await tun_->write(r.packet);
        if (!w) say("TUN write error: " + w.error().message());
      }
      // Checked after every datagram that decapsulated without error, since only these can
      // complete a handshake.
      check_handshake();
      // Packets the engine held back, for example while no session existed, are flushed until it
      // stops returning network output.
      for (;;) {
        auto d = engine_->drain_queued(out);
        if (d.kind != Kind::WriteToNetwork) break;
        send(d, "drain");
      }
    }
  }

  asio::awaitable<void> timers() {
    std::vector<std::uint8_t> out(65536);
    asio::steady_timer timer(io_);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Runs every 250 ms on an absolute schedule: next advances by a fixed step, so time spent in
      // the loop body does not accumulate drift.
      auto r = engine_->update_timers(out);
      // A 148-byte network packet from the timers is logged as a timer-driven initiation; other
      // timer output is sent without a log line.
      if (r.kind == Kind::WriteToNetwork && r.packet.size() == 148) say("handshake initiation (timer)");
      send(r, "timers");
      next += std::chrono::milliseconds(250);
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::io_context& io_;
  Options opts_;
  std::unique_ptr<corvane::wireguard::Tunnel> engine_;
  std::unique_ptr<corvane::tun::TunDevice> tun_;
  udp::socket socket_;
  std::optional<udp::endpoint> peer_;
  std::optional<std::chrono::steady_clock::time_point> first_initiation_;
  std::uint64_t handshakes_ = 0;
  std::map<std::string, std::uint64_t> errors_;
};

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse_args(argc, argv);
  if (!opts) {
    std::cerr << "usage: wg_harness --mode initiator|responder --private-key-file FILE "
                 "--peer-public-key B64 --address A.B.C.D [--tun NAME] [--mtu N] "
                 "[--listen-port N] [--endpoint IP:PORT]\n";
    return 2;
  }
  std::ifstream f(opts->private_key_file);
  std::string key_text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto priv = corvane::wireguard::secret_key_from_base64(corvane::text::trim(key_text));
  if (!priv) {
    std::cerr << "wg_harness: private key: " << priv.error().describe() << "\n";
    return 2;
  }
  auto peer = corvane::wireguard::public_key_from_base64(opts->peer_public_key);
  if (!peer) {
    std::cerr << "wg_harness: peer public key: " << peer.error().describe() << "\n";
    return 2;
  }
  corvane::wireguard::TunnelConfig cfg;
  cfg.private_key = std::move(*priv);
  cfg.peer_public_key = *peer;
  auto engine = corvane::wireguard::Tunnel::create(std::move(cfg));
  if (!engine) {
    std::cerr << "wg_harness: creating the WireGuard tunnel state failed: " << engine.error().describe() << "\n";
    return 1;
  }

  // A single-threaded context, so the three coroutines, the signal handler and Harness state such
  // as peer_ and errors_ never run concurrently.
  asio::io_context io(1);
  boost::system::error_code ec;
  corvane::tun::TunConfig tc;
  tc.name = opts->tun;
  tc.address = asio::ip::make_address_v4(opts->address, ec);
  tc.mtu = opts->mtu;
  if (ec) {
    std::cerr << "wg_harness: bad --address\n";
    return 2;
  }
  // The TUN device is bound to the same executor as the socket and timers.
  auto tun = corvane::tun::TunDevice::create(io.get_executor(), tc);
  if (!tun) {
    std::cerr << "wg_harness: Failed to create TUN device: " << tun.error().describe() << "\n";
    return 1;
  }
  say("TUN device created, address " + opts->address);

  try {
    // Exceptions from binding the socket or from start, such as a port already in use, land in the
    // catch below and exit with 1.
    Harness h(io, *opts, std::move(*engine), std::move(*tun));
    h.start();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The summary is printed before io.stop; stop leaves the detached coroutines suspended, and
    // they are destroyed with the context after h has gone out of scope.
    signals.async_wait([&](const boost::system::error_code&, int) {
      h.summary();
      io.stop();
    });
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "wg_harness: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
