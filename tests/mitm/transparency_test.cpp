// The proxy must be invisible on the wire: what a client receives through it (responses) and
// what an origin receives through it (uploads) equal what they receive directly, once the
// transfer framing is taken off, and every response reaches the request it answers. The
// origins are raw sockets that write each message in randomly cut pieces, so the proxy reads
// lone chunk headers, lone CRLFs and heads split anywhere. The cuts come from a seed, printed
// with every failure; TRANSPARENCY_SEED=<n> runs that one seed again.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <algorithm>
#include <thread>

#include "mitm/proxy.hpp"
#include "mitm/test_codecs.hpp"
#include "mitm/test_origin.hpp"
#include "transparency_origin.hpp"

namespace corvane::mitm {
namespace {

using namespace transparency;

// ---------------------------------------------------------------------------------------------
// What the clients do

enum class Upload { none, length, chunked, expect };
// sequential writes one request and reads its answer before the next; pipelined writes every
// request as one stream and then reads the answers in order; http10 sends an HTTP/1.0 request
// line, and the plan gives such a connection one request only.
enum class Mode { sequential, pipelined, http10 };

// origin_case indexes origin_cases(), and id goes into the target path; the test requires the
// direct run's X-Request-Id to equal it. Any upload other than none turns the method into POST.
struct Request {
  std::size_t origin_case;
  std::string id;
  Upload upload = Upload::none;
  std::string body{};  // the upload
};

// What a client saw of one response; equal direct and through the proxy.
struct Seen {
  // Status codes of the 1xx responses read before the final one, in the order they came.
  std::vector<unsigned> interim;
  bool continued_before_body = false;  // Expect: 100-continue answered while the client waited
  unsigned status = 0;
  std::string request_id, upload, content_type, encoding, range, etag;
  std::string body;
  std::string error;
  // Defaulted equality compares every field, error text included, so a read failure on only one
  // side makes the two differ.
  bool operator==(const Seen&) const = default;
};

// gtest prints a Seen through this on a failed comparison; the body appears only as its digest.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  o << "status " << s.status << (s.continued_before_body ? " continued" : "") << " interim [";
  for (auto i : s.interim) o << i << " ";
  return o << "] id " << s.request_id << " upload " << s.upload << " type " << s.content_type << " encoding "
           << s.encoding << " range " << s.range << " body " << digest(s.body)
           << (s.error.empty() ? "" : " error " + s.error);
}

// Builds the request head and, except for Expect uploads, its body as a Wire. The connection code
// later writes it in pieces cut by rng.
Wire request_wire(const Request& r, const std::string& target, const std::string& host, bool http10,
                  std::mt19937_64& rng) {
  const OriginCase& c = origin_cases()[r.origin_case];
  const std::string method = r.upload != Upload::none ? "POST" : c.method;
  Wire w;
  w.add(method + " ");
  w.add(target, false);
  w.add(std::string(" HTTP/1.") + (http10 ? "0" : "1") + "\r\n");
  w.add("Host: " + host + "\r\n");
  for (const auto& [k, v] : c.request_headers) w.add(k + ": " + v + "\r\n");
  if (r.upload == Upload::chunked) {
    w.add("Transfer-Encoding: chunked\r\n\r\n");
    // The chunking parameters come from rng, so the chunk layout of an upload changes with the
    // seed.
    add_chunked(w, r.body, 1 + rng() % 8, rng, rng() % 2, false);
  } else if (r.upload != Upload::none) {
    w.add("Content-Length: " + std::to_string(r.body.size()) + "\r\n");
    if (r.upload == Upload::expect) w.add("Expect: 100-continue\r\n");
    w.add("\r\n");
    // An Expect upload leaves its body out here; run_connection sends it after waiting for the
    // interim answer. Other Content-Length bodies go in 3000-byte slices.
    if (r.upload != Upload::expect)
      for (std::size_t at = 0; at < r.body.size(); at += 3000) w.add(std::string_view(r.body).substr(at, 3000));
  } else {
    w.add("\r\n");
  }
  return w;
}

// Polls the raw descriptor; it is false on timeout or a poll error. On TLS it reports that
// encrypted bytes arrived, not that a whole record did.
bool readable_within(int fd, std::chrono::milliseconds t) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
}

// Reads one response (and the interim ones before it). Never throws: a failure is what was seen.
template <class Stream>
Seen read_response(Stream& stream, beast::flat_buffer& buf, bool head, Seen seen = {}) {
  // A parser reads one message, so each pass makes a fresh one. 1xx responses are recorded and the
  // loop reads on from the same buffer until a final status.
  for (;;) {
    http::response_parser<http::string_body> p;
    // 64 MiB, above the largest origin body the second test looks for (over 4 MiB), so long bodies
    // are not cut off by the limit.
    p.body_limit(64u << 20);
    // A HEAD answer carries no body even when its Content-Length says otherwise; skip stops the
    // parser waiting for one.
    if (head) p.skip(true);
    boost::system::error_code ec;
    http::read(stream, buf, p, ec);
    // The error text quotes up to 40 unread bytes from the buffer, showing where the framing went
    // wrong.
    if (ec) {
      seen.error = ec.message() + " at \"" +
                   std::string(static_cast<const char*>(buf.data().data()), std::min<std::size_t>(buf.size(), 40)) +
                   "\"";
      return seen;
    }
    const auto& res = p.get();
    if (res.result_int() >= 100 && res.result_int() < 200) {
      seen.interim.push_back(res.result_int());
      continue;
    }
    // Only these fields and the body are kept, so headers that differ by route, framing headers
    // included, never make a response differ.
    seen.status = res.result_int();
    seen.request_id = res["X-Request-Id"];
    seen.upload = res["X-Upload"];
    seen.content_type = res[http::field::content_type];
    seen.encoding = res[http::field::content_encoding];
    seen.range = res[http::field::content_range];
    seen.etag = res[http::field::etag];
    seen.body = res.body();
    return seen;
  }
}

struct Target {
  bool proxy;
  bool tls;
  std::uint16_t port;  // the origin's (direct) or the proxy's
};

constexpr std::string_view HOST = "origin.test";

// One client connection carrying `requests` the way `mode` says; what it saw of each.
std::vector<Seen> run_connection(const Target& t, ssl::context& client_tls, std::uint16_t origin_port,
                                 const std::vector<Request>& requests, Mode mode, std::mt19937_64& rng) {
  // Each connection has its own io_context and uses blocking calls only, so several may run on
  // separate threads at once.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), t.port));
  sock.set_option(tcp::no_delay(true));
  // The Host value carries the origin's port, and through the proxy that port is where the request
  // is sent on.
  const std::string host = std::string(HOST) + ":" + std::to_string(origin_port);
  std::vector<Seen> seen;
  auto talk = [&](auto& stream, const std::string& prefix) {
    beast::flat_buffer buf;
    std::vector<Wire> wires;
    // Every wire is built before the first write, so rng is drawn for all requests, then for the
    // cuts.
    for (const auto& r : requests)
      wires.push_back(request_wire(r, prefix + "/c/" + std::to_string(r.origin_case) + "/" + r.id, host,
                                   mode == Mode::http10, rng));
    const auto is_head = [&](const Request& r) { return origin_cases()[r.origin_case].method == "HEAD"; };
    try {
      if (mode == Mode::pipelined) {
        Wire all;
        for (const auto& w : wires) {
          // The wires are joined into one, each seam moved by the bytes before it. For example,
          // after a 120-byte first wire, a seam at 10 in the second lands at 130.
          const std::size_t base = all.bytes.size();
          all.bytes += w.bytes;
          for (auto s : w.seams) all.seams.push_back(base + s);
        }
        write_pieces(stream, all, rng);
        // Every response is read even after a failure, so each read after the first error records
        // an error of its own.
        for (const auto& r : requests) seen.push_back(read_response(stream, buf, is_head(r)));
        return;
      }
      for (std::size_t i = 0; i < requests.size(); ++i) {
        write_pieces(stream, wires[i], rng);
        Seen s;
        // Only the head has been written so far; a 100 counts only if it arrives within 2 s.
        if (requests[i].upload == Upload::expect) {
          // Like a browser or curl: wait a while for the 100, then send the body anyway.
          if (readable_within(sock.native_handle(), 2s)) {
            http::response_parser<http::empty_body> interim;
            boost::system::error_code ec;
            http::read_header(stream, buf, interim, ec);
            s.continued_before_body = !ec && interim.get().result_int() == 100;
          }
          Wire body;
          for (std::size_t at = 0; at < requests[i].body.size(); at += 3000)
            body.add(std::string_view(requests[i].body).substr(at, 3000));
          write_pieces(stream, body, rng);
        }
        seen.push_back(read_response(stream, buf, is_head(requests[i]), s));
        // A sequential run stops at its first error, so seen can hold fewer entries than there are
        // requests.
        if (!seen.back().error.empty()) return;
      }
    } catch (const std::exception& e) {
      Seen failed;
      failed.error = e.what();
      seen.push_back(failed);
    }
  };
  // A proxied TLS run first opens a tunnel with CONNECT and reads up to the blank line of the
  // answer.
  if (t.proxy && t.tls) {
    asio::write(sock, asio::buffer("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    asio::streambuf in;
    asio::read_until(sock, in, "\r\n\r\n");
    // read_until may read past the delimiter. Bytes left in the streambuf would never reach the
    // TLS stream, which reads the socket itself, so any bytes beyond the answer end the run with
    // an exception.
    if (in.size() != static_cast<std::size_t>(std::string_view(static_cast<const char*>(in.data().data()),
                                                               in.size()).find("\r\n\r\n") + 4))
      throw std::runtime_error("bytes after the CONNECT answer");
  }
  if (t.tls) {
    ssl::stream<tcp::socket&> stream(sock, client_tls);
    // The server name is HOST without the port; the client context checks the chain against its
    // one root.
    SSL_set_tlsext_host_name(stream.native_handle(), std::string(HOST).c_str());
    stream.handshake(ssl::stream_base::client);
    talk(stream, "");
  } else {
    // Direct plain requests use origin-form targets; through the plain proxy they use
    // absolute-form targets.
    talk(sock, t.proxy ? "http://" + host : "");
  }
  return seen;
}

// ---------------------------------------------------------------------------------------------
// The proxy, with a hook that takes whole HTML bodies (as the ad blocker's does) and gives
// them back unchanged: the proxy then frames them anew.

class BufferingHandler : public Handler {
 public:
  // clone copies this handler.
  std::unique_ptr<Handler> clone() const override { return std::make_unique<BufferingHandler>(*this); }
  // No request is answered by the hook; every one goes on upstream.
  std::optional<Reply> on_request(const RequestHead&) override { return std::nullopt; }
  // text/html responses ask for 64 * 1024 bytes of body and all others for none, so only HTML
  // passes through the body hook and is then reframed by the proxy.
  std::size_t want_body(const RequestHead&, const ResponseHead& head) override {
    return head[http::field::content_type].starts_with("text/html") ? 64 * 1024 : 0;
  }
};

// Binds the proxy to an ephemeral loopback port and runs its io_context on a thread of its own.
// local_endpoint() gives the port clients connect to.
struct Proxy {
  explicit Proxy(std::shared_ptr<CertificateAuthority> ca, const std::vector<X509*>& trust,
                 std::uint16_t plain_origin, std::uint16_t tls_origin) {
    ProxyOptions o;
    o.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.ca = std::move(ca);
    o.handler = std::make_shared<BufferingHandler>();
    o.allow_loopback_upstream = true;  // both origins listen on 127.0.0.1
    // roots takes ownership with X509Free, so each certificate gets an extra reference first; the
    // caller's reference stays valid.
    for (auto* x : trust) {
      X509_up_ref(x);
      o.trust.roots.emplace_back(x, X509Free{});
    }
    o.resolve = [](std::string, std::uint16_t port)
        -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port}};
    };
    (void)plain_origin;
    (void)tls_origin;
    // value() throws if binding fails, so a Proxy that exists is always listening.
    server = ProxyServer::bind(io.get_executor(), std::move(o)).value();
    serving = asio::co_spawn(io, server->serve(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  // Order matters: stop serving, wait up to 10 s for serve to return, then stop the loop and join
  // its thread.
  ~Proxy() {
    server->stop();
    serving.wait_for(10s);
    io.stop();
    thread.join();
  }
  asio::io_context io;
  std::shared_ptr<ProxyServer> server;
  std::future<void> serving;
  std::thread thread;
};

// The connections of one seed: every origin case under every client behaviour it makes sense
// with, in a random order.
struct Plan {
  std::vector<std::pair<Mode, std::vector<Request>>> connections;
};

// The rng is seeded from seed alone, so one seed always gives the same plan, used for direct and
// proxied runs over both http and https.
Plan make_plan(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Plan plan;
  int next_id = 0;
  const auto& cases = origin_cases();
  const auto id = [&] { return "r" + std::to_string(next_id++); };
  const auto upload_body = [&](std::size_t n) { return random_bytes(rng, n); };
  // The last origin case never enters the shuffle. It is appended to each keep-alive list, so it
  // is always that connection's final request.
  const std::size_t close_case = cases.size() - 1;
  for (Mode mode : {Mode::sequential, Mode::pipelined}) {
    std::vector<Request> list;
    for (std::size_t c = 0; c < close_case; ++c) {
      Request r{c, id()};
      list.push_back(r);
    }
    // Uploads, each answered by a small chunked or length response.
    for (Upload u : {Upload::length, Upload::chunked, Upload::expect, Upload::length, Upload::chunked}) {
      // An Expect upload needs its interim answer waited for before the body is sent, which only
      // the sequential path does.
      if (mode == Mode::pipelined && u == Upload::expect) continue;
      const std::size_t sizes[] = {0, 1, 2200, 70000};
      const std::size_t n = sizes[rng() % 4];
      // Each upload goes to case 3 or case 0 by a coin flip; its size is 0, 1, 2200 or 70000
      // bytes.
      Request r{rng() % 2 ? 3u : 0u, id(), u, upload_body(n)};
      // A chunked upload drawn empty gets 10 bytes instead, so no chunked upload is empty.
      if (u == Upload::chunked && n == 0) r.body = upload_body(10);
      list.push_back(r);
    }
    std::shuffle(list.begin(), list.end(), rng);
    list.push_back(Request{close_case, id()});
    plan.connections.emplace_back(mode, std::move(list));
  }
  // HTTP/1.0: one request per connection, a few of the cases.
  for (std::size_t c : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{16}, close_case}) {
    Request r{c, id()};
    if (c == 0) {
      r.upload = Upload::length;
      r.body = upload_body(5000);
    }
    plan.connections.emplace_back(Mode::http10, std::vector<Request>{r});
  }
  return plan;
}

const char* mode_name(Mode m) {
  return m == Mode::sequential ? "keep-alive, one at a time" : m == Mode::pipelined ? "pipelined" : "HTTP/1.0";
}

// TRANSPARENCY_SEED gives exactly one seed, and text strtoull cannot read gives seed 0. Otherwise
// there are four random seeds, each joined from two 32-bit draws.
std::vector<std::uint64_t> seeds() {
  if (const char* s = std::getenv("TRANSPARENCY_SEED")) return {std::strtoull(s, nullptr, 10)};
  std::random_device rd;
  std::vector<std::uint64_t> out;
  for (int i = 0; i < 4; ++i) out.push_back((std::uint64_t{rd()} << 32) | rd());
  return out;
}

// A client context that trusts `root` alone.
std::unique_ptr<ssl::context> client_trusting(X509* root) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), root);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The origin's certificates, the proxy's own root, and a client for each way: straight to the
// origin, or through the proxy (trusting its root).
struct Pkis {
  // Members initialize in declaration order, so each PKI exists before the contexts built from it.
  TestPki pki{"Transparency Root"};
  std::unique_ptr<ssl::context> origin_tls = pki.server_context(std::string(HOST));
  std::unique_ptr<ssl::context> direct_client = client_trusting(pki.ca->root());
  TestPki proxy_pki{"Proxy Root"};
  std::unique_ptr<ssl::context> proxied_client = client_trusting(proxy_pki.ca->root());
};

TEST(ProxyTransparency, ClientsAndOriginsSeeTheSameBytesThroughTheProxyAsDirectly) {
  Pkis k;
  auto& pki = k.pki;
  auto& proxy_pki = k.proxy_pki;
  auto& origin_tls = k.origin_tls;
  ssl::context& direct_client = *k.direct_client;
  ssl::context& proxied_client = *k.proxied_client;

  std::size_t compared = 0;
  for (const std::uint64_t seed : seeds()) {
    SCOPED_TRACE("TRANSPARENCY_SEED=" + std::to_string(seed));
    // Fresh origins and a fresh proxy for every seed, with the origins cutting their writes from
    // that seed.
    RawOrigin plain(seed, nullptr);
    RawOrigin secure(seed, origin_tls.get());
    Proxy proxy(proxy_pki.ca, {pki.ca->root()}, plain.port(), secure.port());
    const Plan plan = make_plan(seed);
    for (const bool tls : {false, true}) {
      const std::uint16_t origin_port = tls ? secure.port() : plain.port();
      for (std::size_t ci = 0; ci < plan.connections.size(); ++ci) {
        const auto& [mode, requests] = plan.connections[ci];
        SCOPED_TRACE(std::string(tls ? "https" : "http") + ", " + mode_name(mode) + ", connection " +
                     std::to_string(ci));
        // The two runs cut their writes differently, for example seed 5 at connection 2 gives 7
        // direct and 1007 proxied, yet their Seen must match.
        std::mt19937_64 direct_rng(seed + ci), proxy_rng(seed + ci + 1000);
        const auto direct = run_connection({false, tls, origin_port}, direct_client, origin_port, requests, mode,
                                           direct_rng);
        const auto proxied = run_connection({true, tls, proxy.server->local_endpoint().port()}, proxied_client,
                                            origin_port, requests, mode, proxy_rng);
        // The direct run must answer every request; otherwise it cannot serve as the reference.
        ASSERT_EQ(direct.size(), requests.size()) << "the direct run itself failed";
        for (std::size_t i = 0; i < requests.size(); ++i) {
          const Request& r = requests[i];
          SCOPED_TRACE(std::string(origin_cases()[r.origin_case].name) + ", request " + r.id + ", upload " +
                       std::to_string(static_cast<int>(r.upload)) + " of " + std::to_string(r.body.size()) +
                       " bytes");
          // The direct run is the reference only where it is itself right.
          ASSERT_EQ(direct[i].request_id, r.id) << direct[i];
          // The origin's X-Upload must equal the digest of the body sent, the empty body's digest
          // when there was none.
          ASSERT_EQ(direct[i].upload, digest(r.body)) << direct[i];
          // A proxied connection that stopped at an error still has its failing entry, so running
          // out of entries means the proxy closed without one.
          ASSERT_LT(i, proxied.size()) << "the proxied connection ended early";
          EXPECT_EQ(proxied[i], direct[i]);
          ++compared;
          if (proxied[i] != direct[i]) break;  // what follows on the connection is out of step
        }
      }
    }
  }
  std::printf("compared %zu responses\n", compared);
}

// Long bodies into intercepted tunnels at once, each relayed on its own connection's loop side
// by side with the others.
TEST(ProxyTransparency, LongBodiesRelayedAtOnceArriveWhole) {
  Pkis k;

  const std::uint64_t seed = seeds().front();
  SCOPED_TRACE("TRANSPARENCY_SEED=" + std::to_string(seed));
  RawOrigin plain(seed, nullptr);
  RawOrigin secure(seed, k.origin_tls.get());
  Proxy proxy(k.proxy_pki.ca, {k.pki.ca->root()}, plain.port(), secure.port());
  const auto& cases = origin_cases();
  // The first case over 4 MiB. When none exists, the iterator difference is cases.size(), which
  // the next assertion rejects.
  const auto long_case = static_cast<std::size_t>(
      std::find_if(cases.begin(), cases.end(), [](const OriginCase& c) { return c.size > (4u << 20); }) -
      cases.begin());
  ASSERT_LT(long_case, cases.size());

  constexpr std::size_t AT_ONCE = 5;
  std::vector<std::vector<Request>> requests;
  // Five connections of one request each, with ids a0 to a4.
  for (std::size_t i = 0; i < AT_ONCE; ++i) requests.push_back({Request{long_case, "a" + std::to_string(i)}});
  std::vector<std::vector<Seen>> direct(AT_ONCE), proxied(AT_ONCE);
  // The direct reference runs one connection at a time on this thread.
  for (std::size_t i = 0; i < AT_ONCE; ++i) {
    std::mt19937_64 rng(seed + i);
    direct[i] = run_connection({false, true, secure.port()}, *k.direct_client, secure.port(), requests[i],
                               Mode::sequential, rng);
  }
  // The proxied runs go at once, one thread each; every run_connection has its own io_context, so
  // they share only the proxy.
  std::vector<std::thread> browsers;
  for (std::size_t i = 0; i < AT_ONCE; ++i)
    browsers.emplace_back([&, i] {
      std::mt19937_64 rng(seed + i + 1000);
      proxied[i] = run_connection({true, true, proxy.server->local_endpoint().port()}, *k.proxied_client,
                                  secure.port(), requests[i], Mode::sequential, rng);
    });
  // All threads are joined before any result is read.
  for (auto& b : browsers) b.join();
  for (std::size_t i = 0; i < AT_ONCE; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_EQ(direct[i].size(), 1u) << "the direct run itself failed";
    ASSERT_EQ(direct[i][0].body.size(), cases[long_case].size) << direct[i][0];
    ASSERT_EQ(proxied[i].size(), 1u);
    EXPECT_EQ(proxied[i][0], direct[i][0]);
  }
}

}  // namespace
}  // namespace corvane::mitm
