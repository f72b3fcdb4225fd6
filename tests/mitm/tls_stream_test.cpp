// The proxy's TLS stream against a plain OpenSSL peer on the other end of a loopback TCP
// connection: the peer runs on a thread of its own with a non-blocking socket, so it can send
// and receive at once, request key updates and end the stream in each way there is.
#include "mitm/tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <openssl/err.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mitm/test_origin.hpp"

namespace corvane::mitm {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using testing::TestPki;

static_assert(boost::beast::is_async_read_stream<TlsStream>::value);
static_assert(boost::beast::is_async_write_stream<TlsStream>::value);

constexpr std::size_t npos = std::string::npos;

// Bytes whose place in the stream shows: a record lost, repeated or out of order breaks it.
char pattern(std::size_t i, unsigned seed) { return static_cast<char>((i * 31 + i / 16411 + seed) & 0xff); }

std::size_t first_mismatch(const char* data, std::size_t n, std::size_t offset, unsigned seed) {
  for (std::size_t i = 0; i < n; ++i)
    if (data[i] != pattern(offset + i, seed)) return offset + i;
  return npos;
}

std::string ssl_errors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    out += std::string(out.empty() ? "" : "; ") + text;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The peer

enum class End { close_notify, cut, cut_mid_record };

struct PeerPlan {
  bool server = false;
  SSL_CTX* ctx = nullptr;
  std::string sni;
  std::size_t send = 0;               // pattern bytes (seed 1) to send
  std::size_t key_update_every = 0;   // a key update, reply requested, after every so many bytes sent
  End end = End::close_notify;
  std::size_t hello_bytes_only = 0;   // a client that sends this much of its hello, then hangs up
  bool stop_after_handshake = false;  // a server that ends when its handshake ends, either way
};

struct PeerResult {
  std::size_t received = 0;  // pattern bytes (seed 2)
  std::size_t mismatch = npos;
  bool saw_end = false;  // the stream ended after our side closed its socket
  int key_updates_sent = 0;
  int key_updates_received = 0;
  std::string error;
};

void count_key_updates(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  if (!write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
    ++static_cast<PeerResult*>(arg)->key_updates_received;
}

// Runs the plan on `fd` (non-blocking from now on) for at most 30 s.
PeerResult run_peer(int fd, const PeerPlan& plan) {
  PeerResult result;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* tls = SSL_new(plan.ctx);
  // Reads from the socket; records are written to memory first, so the test decides what of
  // them reaches the socket (all, or a record cut short).
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(tls, BIO_new_socket(fd, BIO_NOCLOSE), wbio);
  SSL_set_msg_callback(tls, count_key_updates);
  SSL_set_msg_callback_arg(tls, &result);
  if (plan.server) {
    SSL_set_accept_state(tls);
  } else {
    SSL_set_connect_state(tls);
    SSL_set_tlsext_host_name(tls, plan.sni.c_str());
  }
  std::string pending;
  const auto take_output = [&] {
    char tmp[16384];
    int n;
    while ((n = BIO_read(wbio, tmp, sizeof tmp)) > 0) pending.append(tmp, static_cast<std::size_t>(n));
  };
  std::size_t pending_sent = 0;
  const auto send_pending = [&] {
    bool progress = false;
    while (pending_sent < pending.size()) {
      const ssize_t n = ::send(fd, pending.data() + pending_sent, pending.size() - pending_sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) pending_sent = pending.size();  // it cannot go any more
      if (n <= 0) break;
      pending_sent += static_cast<std::size_t>(n);
      progress = true;
    }
    if (pending_sent == pending.size()) {
      pending.clear();
      pending_sent = 0;
    }
    return progress;
  };

  std::vector<char> out(16384);
  std::vector<char> in(65536);
  std::size_t sent = 0;
  std::size_t next_update = plan.key_update_every;
  bool ended = false;
  bool shut = false;
  bool receiving = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto answer_deadline = deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    bool progress = false;
    if (plan.hello_bytes_only > 0) {
      SSL_do_handshake(tls);
      take_output();
      pending.resize(std::min(pending.size(), plan.hello_bytes_only));
      while (!pending.empty() && send_pending()) {
      }
      ::shutdown(fd, SHUT_WR);
      break;
    }
    if (plan.stop_after_handshake) {
      const int r = SSL_do_handshake(tls);
      take_output();
      send_pending();
      const int kind = SSL_get_error(tls, r);
      if (r == 1 || (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)) {
        while (!pending.empty() && send_pending()) {
        }
        break;
      }
    }
    const bool ready = SSL_is_init_finished(tls);
    if (sent < plan.send && pending.size() < 65536) {
      if (ready && plan.key_update_every > 0 && sent >= next_update) {
        if (SSL_key_update(tls, SSL_KEY_UPDATE_REQUESTED) == 1) ++result.key_updates_sent;
        next_update += plan.key_update_every;
      }
      const std::size_t n = std::min(out.size(), plan.send - sent);
      for (std::size_t i = 0; i < n; ++i) out[i] = pattern(sent + i, 1);
      std::size_t written = 0;
      const int r = SSL_write_ex(tls, out.data(), n, &written);
      take_output();
      if (r == 1) {
        sent += written;
        progress = true;
      } else if (const int kind = SSL_get_error(tls, r); kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
        result.error = "write: " + ssl_errors();
        break;
      }
    }
    // The answers to our key update requests come before our close_notify: after it OpenSSL
    // drops everything but alerts. A peer that never answers is seen in the counts.
    if (sent < plan.send) answer_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const bool answered = result.key_updates_received == result.key_updates_sent ||
                          std::chrono::steady_clock::now() > answer_deadline;
    if (ready && sent == plan.send && !ended && pending.empty() && answered) {
      ended = true;
      if (plan.end == End::close_notify) SSL_shutdown(tls);
      if (plan.end == End::cut_mid_record) {
        const std::string last(100, pattern(sent, 1));
        std::size_t written = 0;
        SSL_write_ex(tls, last.data(), last.size(), &written);
      }
      take_output();
      if (plan.end == End::cut_mid_record) pending.resize(pending.size() - 10);
    }
    progress |= send_pending();
    if (ended && !shut && pending.empty() && plan.end != End::close_notify) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    if (receiving) {
      std::size_t got = 0;
      const int r = SSL_read_ex(tls, in.data(), in.size(), &got);
      take_output();
      if (r == 1) {
        if (result.mismatch == npos) result.mismatch = first_mismatch(in.data(), got, result.received, 2);
        result.received += got;
        progress = true;
      } else {
        const int kind = SSL_get_error(tls, r);
        if (kind == SSL_ERROR_ZERO_RETURN ||
            (kind == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
          ERR_clear_error();
          result.saw_end = true;
          receiving = false;
        } else if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
          result.error = "read: " + ssl_errors();
          break;
        }
      }
    }
    if (!receiving && ended && pending.empty()) break;
    if (!progress) {
      pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, 20);
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) result.error = "timed out";
  SSL_free(tls);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Our side

// A loopback connection: `ours` for the stream, the other end's descriptor for the peer.
struct Link {
  asio::io_context io{1};
  tcp::socket ours{io};
  int peer_fd = -1;
  std::thread peer;
  PeerResult peer_result;

  Link() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket other(io);
    other.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
    ours.set_option(tcp::no_delay(true));
    peer_fd = other.release();
  }
  ~Link() {
    join();
    ::close(peer_fd);
  }
  void start(PeerPlan plan) {
    peer = std::thread([this, plan] { peer_result = run_peer(peer_fd, plan); });
  }
  void join() {
    if (peer.joinable()) peer.join();
  }
  // Runs our tasks until they are done (at most 30 s); whether they finished.
  bool run() {
    io.run_for(std::chrono::seconds(30));
    return io.stopped();
  }
};

struct Pki {
  TestPki pki{"Stream Test Root"};
  std::unique_ptr<ssl::context> server = pki.server_context("origin.test");
  ssl::context client{ssl::context::tls_client};
  Pki() {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.native_handle()), pki.ca->root());
    SSL_CTX_set_verify(client.native_handle(), SSL_VERIFY_PEER, nullptr);
  }
};

// A peer in the server's role, with the test root's leaf, that sends `send` pattern bytes.
PeerPlan serving(Pki& pki, std::size_t send) {
  PeerPlan plan;
  plan.server = true;
  plan.ctx = pki.server->native_handle();
  plan.send = send;
  return plan;
}

enum class Form { awaitable, asio };

struct Received {
  std::size_t bytes = 0;
  std::size_t mismatch = npos;
  error_code end;
};

asio::awaitable<void> read_until_end(TlsStream& stream, Form form, Received& r) {
  std::vector<char> buf(100 * 1000);
  for (;;) {
    error_code ec;
    std::size_t n = 0;
    if (form == Form::asio) {
      std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await stream.co_read_some(asio::buffer(buf));
    }
    if (r.mismatch == npos) r.mismatch = first_mismatch(buf.data(), n, r.bytes, 1);
    r.bytes += n;
    if (ec) {
      r.end = ec;
      co_return;
    }
  }
}

// Writes `total` pattern bytes in pieces bigger than one seal takes, each handed over as a
// small head, its bulk and a small tail (the way an HTTP head and body come).
asio::awaitable<void> write_pattern(TlsStream& stream, Form form, std::size_t total, error_code& result) {
  constexpr std::size_t PIECE = 300 * 1000;
  std::vector<char> piece(PIECE);
  for (std::size_t offset = 0; offset < total;) {
    const std::size_t n = std::min(PIECE, total - offset);
    for (std::size_t i = 0; i < n; ++i) piece[i] = pattern(offset + i, 2);
    const std::array<asio::const_buffer, 3> parts{asio::buffer(piece.data(), 100),
                                                  asio::buffer(piece.data() + 100, n - 200),
                                                  asio::buffer(piece.data() + n - 100, 100)};
    if (form == Form::asio) {
      auto [ec, written] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
      result = ec;
    } else {
      result = co_await stream.co_write_all(parts);
    }
    if (result) co_return;
    offset += n;
  }
}

asio::awaitable<void> handshake(TlsStream& stream, asio::const_buffer initial, error_code& result) {
  result = co_await stream.co_handshake(initial);
}

asio::awaitable<void> read_once(TlsStream& stream, asio::mutable_buffer buffer, Received& r) {
  std::tie(r.end, r.bytes) = co_await stream.co_read_some(buffer);
}

TEST(TlsStream, LargeTransfersBothWaysAtOnceArriveIntactAndEndProperly) {
  constexpr std::size_t TOTAL = 24 << 20;
  struct Case {
    const char* name;
    Form form;
    TlsStream::Role ours;
  };
  const Case cases[] = {
      {"awaitable forms, our side the client", Form::awaitable, TlsStream::Role::client},
      {"awaitable forms, our side the server, hello read ahead", Form::awaitable, TlsStream::Role::server},
      {"Asio's forms, our side the client", Form::asio, TlsStream::Role::client},
      {"Asio's forms, our side the server, hello read ahead", Form::asio, TlsStream::Role::server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki;
    Link link;
    const bool ours_server = c.ours == TlsStream::Role::server;
    PeerPlan plan;
    plan.server = !ours_server;
    plan.ctx = ours_server ? pki.client.native_handle() : pki.server->native_handle();
    plan.sni = "origin.test";
    plan.send = TOTAL;
    // The peer asks for a new key now and then: our side answers while it reads and writes.
    plan.key_update_every = 1 << 20;
    link.start(plan);

    std::array<char, 5> hello{};
    if (ours_server) asio::read(link.ours, asio::buffer(hello));
    TlsStream stream(link.ours, ours_server ? pki.server->native_handle() : pki.client.native_handle(), c.ours);
    if (!ours_server) SSL_set1_host(stream.native_handle(), "origin.test");

    error_code handshake_ec;
    Received received;
    error_code written_ec;
    int done = 0;
    const auto finished = [&](std::exception_ptr) {
      if (++done == 2) link.ours.close();
    };
    asio::co_spawn(link.io,
                   handshake(stream, ours_server ? asio::buffer(hello) : asio::const_buffer(), handshake_ec),
                   [&](std::exception_ptr) {
                     if (handshake_ec) {
                       link.ours.close();
                       return;
                     }
                     asio::co_spawn(link.io, read_until_end(stream, c.form, received), finished);
                     asio::co_spawn(link.io, write_pattern(stream, c.form, TOTAL, written_ec), finished);
                   });
    EXPECT_TRUE(link.run());
    link.join();
    ASSERT_FALSE(handshake_ec) << handshake_ec.message();
    EXPECT_EQ(received.bytes, TOTAL);
    EXPECT_EQ(received.mismatch, npos);
    EXPECT_EQ(received.end, asio::error::eof) << received.end.message();
    EXPECT_FALSE(written_ec) << written_ec.message();

    const PeerResult& peer = link.peer_result;
    EXPECT_EQ(peer.error, "");
    EXPECT_EQ(peer.received, TOTAL);
    EXPECT_EQ(peer.mismatch, npos);
    EXPECT_TRUE(peer.saw_end);
    EXPECT_GE(peer.key_updates_sent, 20);
    EXPECT_EQ(peer.key_updates_received, peer.key_updates_sent);
  }
}

// Our side only reads: the answers to the peer's key update requests are produced by reads
// alone and must still reach the peer, in order with nothing else.
TEST(TlsStream, OutputProducedByReadsAloneReachesThePeer) {
  Pki pki;
  Link link;
  PeerPlan plan = serving(pki, 4 << 20);
  plan.key_update_every = 256 << 10;
  link.start(plan);
  TlsStream stream(link.ours, pki.client.native_handle(), TlsStream::Role::client);
  error_code handshake_ec;
  Received received;
  asio::co_spawn(link.io, handshake(stream, {}, handshake_ec), [&](std::exception_ptr) {
    asio::co_spawn(link.io, read_until_end(stream, Form::awaitable, received),
                   [&](std::exception_ptr) { link.ours.close(); });
  });
  EXPECT_TRUE(link.run());
  link.join();
  EXPECT_FALSE(handshake_ec) << handshake_ec.message();
  EXPECT_EQ(received.bytes, plan.send);
  EXPECT_EQ(received.end, asio::error::eof);
  EXPECT_EQ(link.peer_result.error, "");
  EXPECT_GE(link.peer_result.key_updates_sent, 10);
  EXPECT_EQ(link.peer_result.key_updates_received, link.peer_result.key_updates_sent);
}

TEST(TlsStream, EachEndOfTheStreamIsReportedForWhatItIs) {
  constexpr std::size_t TOTAL = 1 << 20;
  struct Case {
    const char* name;
    End end;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", End::close_notify, asio::error::eof},
      {"cut after a whole record", End::cut, asio::ssl::error::stream_truncated},
      {"cut within a record", End::cut_mid_record, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pki pki;
    Link link;
    PeerPlan plan = serving(pki, TOTAL);
    plan.end = c.end;
    link.start(plan);
    TlsStream stream(link.ours, pki.client.native_handle(), TlsStream::Role::client);
    error_code handshake_ec;
    Received received;
    error_code again;
    asio::co_spawn(link.io, handshake(stream, {}, handshake_ec), [&](std::exception_ptr) {
      asio::co_spawn(link.io, read_until_end(stream, Form::awaitable, received), [&](std::exception_ptr) {
        // Once ended, the stream stays ended: a later read (Asio's form here) ends the same way.
        static char byte;
        stream.async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t) {
          again = ec;
          link.ours.close();
        });
      });
    });
    EXPECT_TRUE(link.run());
    link.join();
    EXPECT_FALSE(handshake_ec) << handshake_ec.message();
    EXPECT_EQ(received.bytes, TOTAL);
    EXPECT_EQ(received.mismatch, npos);
    EXPECT_EQ(received.end, c.expected) << received.end.message();
    EXPECT_EQ(again, c.expected) << again.message();
  }
}

TEST(TlsStream, AFailedHandshakeSaysWhy) {
  Pki pki;
  TestPki stranger("Unknown Root");
  auto stranger_server = stranger.server_context("origin.test");
  struct Case {
    const char* name;
    TlsStream::Role ours;
    SSL_CTX* peer_ctx;
    const char* check_name;      // our client's name check
    std::size_t hello_bytes;     // a client peer that hangs up within its hello
    std::string raw_reply;       // a peer that is no TLS server at all
    std::string expected;        // in the message
    long verify_result;          // our client's, X509_V_OK when not checked
  };
  const Case cases[] = {
      {"untrusted issuer", TlsStream::Role::client, stranger_server->native_handle(), "origin.test", 0, "",
       "certificate verify failed", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"wrong name", TlsStream::Role::client, pki.server->native_handle(), "other.test", 0, "",
       "certificate verify failed", X509_V_ERR_HOSTNAME_MISMATCH},
      {"plain HTTP answer", TlsStream::Role::client, nullptr, "origin.test", 0,
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "wrong version number", X509_V_OK},
      {"client gone within its hello", TlsStream::Role::server, pki.client.native_handle(), "", 60, "",
       error_code(asio::ssl::error::stream_truncated).message(), X509_V_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    if (!c.raw_reply.empty()) {
      link.peer = std::thread([&link, &c] {
        char hello[512];
        ::recv(link.peer_fd, hello, sizeof hello, 0);
        ::send(link.peer_fd, c.raw_reply.data(), c.raw_reply.size(), MSG_NOSIGNAL);
        ::shutdown(link.peer_fd, SHUT_WR);
      });
    } else {
      PeerPlan plan;
      plan.server = c.ours == TlsStream::Role::client;
      plan.ctx = c.peer_ctx;
      plan.sni = "origin.test";
      plan.hello_bytes_only = c.hello_bytes;
      plan.stop_after_handshake = true;
      link.start(plan);
    }
    TlsStream stream(link.ours,
                     c.ours == TlsStream::Role::client ? pki.client.native_handle() : pki.server->native_handle(),
                     c.ours);
    if (c.ours == TlsStream::Role::client) SSL_set1_host(stream.native_handle(), c.check_name);
    error_code ec;
    asio::co_spawn(link.io, handshake(stream, {}, ec), [&](std::exception_ptr) { link.ours.close(); });
    EXPECT_TRUE(link.run());
    link.join();
    ASSERT_TRUE(ec);
    EXPECT_NE(ec.message().find(c.expected), std::string::npos) << ec.message();
    if (c.verify_result != X509_V_OK) {
      EXPECT_EQ(SSL_get_verify_result(stream.native_handle()), c.verify_result);
    }
  }
}

asio::awaitable<void> read_exactly(TlsStream& stream, std::size_t total, std::size_t piece, Received& r) {
  std::vector<char> buf(piece);
  while (r.bytes < total) {
    auto [ec, n] = co_await stream.co_read_some(asio::buffer(buf));
    if (r.mismatch == npos) r.mismatch = first_mismatch(buf.data(), n, r.bytes, 1);
    r.bytes += n;
    if (ec) {
      r.end = ec;
      co_return;
    }
  }
}

// Reads that never have to wait (everything is in the socket already) still let the other work
// of their loop run now and then: a fast download must not hold a loop's other connections.
TEST(TlsStream, ReadsThatNeverWaitStillLetTheirLoopRun) {
  constexpr std::size_t TOTAL = 64 * 1024;
  Pki pki;
  Link link;
  PeerPlan plan = serving(pki, TOTAL);
  link.start(plan);
  TlsStream stream(link.ours, pki.client.native_handle(), TlsStream::Role::client);
  stream.set_fair_share(8 * 1024);
  error_code handshake_ec;
  asio::co_spawn(link.io, handshake(stream, {}, handshake_ec), asio::detached);
  link.io.run();
  ASSERT_FALSE(handshake_ec) << handshake_ec.message();
  // All of it (records and their overhead) waits in our socket before the first read.
  int waiting = 0;
  for (int i = 0; i < 500 && waiting < static_cast<int>(TOTAL + 4 * 22); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::ioctl(link.ours.native_handle(), FIONREAD, &waiting);
  }
  ASSERT_GE(waiting, static_cast<int>(TOTAL)) << "the peer's records never all arrived";

  Received received;
  int ticks = 0;
  bool reading = true;
  std::function<void()> tick = [&] {
    ++ticks;
    if (reading) asio::post(link.io, tick);
  };
  link.io.restart();
  asio::co_spawn(link.io, read_exactly(stream, TOTAL, 4096, received), [&](std::exception_ptr) {
    reading = false;
    link.ours.close();
  });
  asio::post(link.io, tick);
  EXPECT_TRUE(link.run());
  link.join();
  EXPECT_EQ(received.bytes, TOTAL);
  EXPECT_EQ(received.mismatch, npos);
  // 64 KiB in shares of 8 KiB: the loop's other work ran between them.
  EXPECT_GE(ticks, 6);
}

// Asio's rule: a handler never runs inside the call that starts its operation, even when the
// operation has nothing to wait for (plaintext already decrypted, a socket with room).
TEST(TlsStream, ImmediateCompletionsNeverRunInsideTheInitiatingCall) {
  Pki pki;
  Link link;
  PeerPlan plan = serving(pki, 1000);
  link.start(plan);
  TlsStream stream(link.ours, pki.client.native_handle(), TlsStream::Role::client);
  error_code handshake_ec;
  Received first;
  char head[10];
  char rest[2000];
  struct Completion {
    bool inside = true;  // set by the handler: whether the initiating call was still running
    bool called = false;
    error_code ec;
    std::size_t n = 0;
  };
  Completion read, write;
  bool initiating = false;  // outlives the handlers that read it
  const std::string hello = "hello";
  asio::co_spawn(link.io, handshake(stream, {}, handshake_ec), [&](std::exception_ptr) {
    // Wait until the first bytes are in, then read the rest: already there.
    asio::co_spawn(
        link.io, read_once(stream, asio::buffer(head), first),
        [&](std::exception_ptr) {
          initiating = true;
          stream.async_read_some(asio::buffer(rest), [&](error_code ec, std::size_t n) {
            read = {initiating, true, ec, n};
          });
          stream.async_write_some(asio::buffer(hello), [&](error_code ec, std::size_t n) {
            write = {initiating, true, ec, n};
          });
          initiating = false;
          asio::post(link.io, [&] { link.ours.close(); });
        });
  });
  EXPECT_TRUE(link.run());
  link.join();
  ASSERT_FALSE(handshake_ec);
  EXPECT_EQ(first.bytes, 10u);
  ASSERT_TRUE(read.called);
  EXPECT_FALSE(read.inside);
  EXPECT_FALSE(read.ec) << read.ec.message();
  EXPECT_EQ(first.bytes + read.n, plan.send);
  ASSERT_TRUE(write.called);
  EXPECT_FALSE(write.inside);
  EXPECT_EQ(write.n, hello.size());
}

}  // namespace
}  // namespace corvane::mitm
