// A small HTTP/1.1 client for the proxy benchmark: plain requests in absolute form through a
// proxy, or CONNECT and TLS through it (or straight to the origin), with blocking sockets and
// OpenSSL, so every proxy is measured with the same client. The client does not check the
// certificates it gets: it measures, it does not trust.
//
//   bench_proxy_client latency     PROXY|- HOST:PORT PATH N [tls]
//       one keep-alive connection, N requests in turn: "p50_us p90_us p99_us"
//   bench_proxy_client connections PROXY|- HOSTS_FILE PORT PATH [tls]
//       per line of HOSTS_FILE a new connection, one request, close: "p50_us per_s"; lines
//       marked with a leading "=" are timed apart and their p50 printed third"
//   bench_proxy_client stream      PROXY|- HOST:PORT PATH CONNS [tls]
//       CONNS connections at once, one GET each, body discarded: "bytes seconds MB/s"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "bench_proxy_client: " << what << "\n";
  std::exit(1);
}

struct Address {
  std::string host;
  int port = 0;
};
Address split(const std::string& s) {
  const auto c = s.rfind(':');
  if (c == std::string::npos) fail("not HOST:PORT: " + s);
  return {s.substr(0, c), std::stoi(s.substr(c + 1))};
}

// Names resolve through the hosts file only (the benchmark's namespace); numbers as they are.
sockaddr_in resolve(const std::string& host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line);
    std::string ip, name;
    if (!(words >> ip) || ip.starts_with('#')) continue;
    while (words >> name)
      if (name == host && inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1) return sa;
  }
  fail("unknown host " + host);
}

SSL_CTX* tls_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

class Conn {
 public:
  Conn(const Address& to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sa = resolve(to.host, to.port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
      fail("connect " + to.host + ": " + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  void start_tls(const std::string& sni) {
    ssl_ = SSL_new(tls_context());
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, sni.c_str());
    if (SSL_connect(ssl_) != 1) fail("TLS handshake with " + sni + " failed");
  }
  void write(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const long n = ssl_ ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                          : ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) fail("write failed");
      off += static_cast<std::size_t>(n);
    }
  }
  // More bytes into the buffer; false at the end of the stream.
  bool fill() {
    char tmp[256 * 1024];
    const long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  std::string read_head() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) fail("connection closed before a response head");
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }
  // Reads a response; returns its status and the body size (the body is dropped).
  std::pair<int, std::size_t> read_response(bool head_only = false) {
    std::string head = read_head();
    const int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head_only) return {status, 0};
    std::size_t body = 0;
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      const std::size_t length = std::stoull(lower.substr(p + 17));
      std::size_t left = length;
      for (;;) {
        const std::size_t take = std::min(buf_.size(), left);
        buf_.erase(0, take);
        left -= take;
        if (left == 0) return {status, length};
        if (!fill()) fail("body cut short");
      }
    }
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) fail("chunk cut short");
        const std::size_t size = std::stoull(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < size + 2)
          if (!fill()) fail("chunk cut short");
        buf_.erase(0, size + 2);
        body += size;
        if (size == 0) return {status, body};
      }
    }
    // Ended by the close.
    body = buf_.size();
    buf_.clear();
    while (fill()) {
      body += buf_.size();
      buf_.clear();
    }
    return {status, body};
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

struct Route {
  bool via_proxy = false;
  Address proxy;
  Address origin;
  bool tls = false;
};

// A connection ready for requests to `r.origin`, and the request target to use on it.
std::unique_ptr<Conn> open(const Route& r, const std::string& path, std::string* target) {
  auto c = std::make_unique<Conn>(r.via_proxy ? r.proxy : r.origin);
  const std::string authority = r.origin.host + ":" + std::to_string(r.origin.port);
  if (r.via_proxy && r.tls) {
    c->write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    const auto [status, _] = c->read_response(true);
    if (status != 200) fail("CONNECT answered " + std::to_string(status));
  }
  if (r.tls) c->start_tls(r.origin.host);
  *target = (r.via_proxy && !r.tls) ? "http://" + authority + path : path;
  return c;
}

std::string request(const Route& r, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + r.origin.host + ":" + std::to_string(r.origin.port) +
         "\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) fail("see the usage at the top of proxy_client.cpp");
  const std::string mode = argv[1];
  Route route;
  if (std::string(argv[2]) != "-") {
    route.via_proxy = true;
    route.proxy = split(argv[2]);
  }
  const bool tls = std::string(argv[argc - 1]) == "tls";
  route.tls = tls;

  if (mode == "latency") {
    route.origin = split(argv[3]);
    const std::string path = argv[4];
    const int n = std::stoi(argv[5]);
    std::string target;
    auto c = open(route, path, &target);
    const std::string req = request(route, target);
    std::vector<double> us;
    for (int i = 0; i < n + n / 10; ++i) {
      const auto t0 = Clock::now();
      c->write(req);
      const auto [status, size] = c->read_response();
      const auto t1 = Clock::now();
      if (status != 200) fail("status " + std::to_string(status));
      if (i >= n / 10) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // warm-up left out
    }
    std::printf("%.1f %.1f %.1f\n", percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99));
    return 0;
  }
  if (mode == "connections") {
    std::ifstream in(argv[3]);
    const int port = std::stoi(argv[4]);
    const std::string path = argv[5];
    std::vector<std::string> hosts;
    for (std::string h; std::getline(in, h);)
      if (!h.empty()) hosts.push_back(h);
    std::vector<double> us, marked_us;
    const auto begin = Clock::now();
    for (const auto& line : hosts) {
      const bool marked = line.starts_with('=');
      const std::string h = marked ? line.substr(1) : line;
      route.origin = {h, port};
      const auto t0 = Clock::now();
      std::string target;
      auto c = open(route, path, &target);
      c->write(request(route, target));
      const auto [status, size] = c->read_response();
      if (status != 200) fail(h + ": status " + std::to_string(status));
      (marked ? marked_us : us).push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("%.1f %.1f", percentile(us, 0.5), static_cast<double>(hosts.size()) / secs);
    if (!marked_us.empty()) std::printf(" %.1f", percentile(marked_us, 0.5));
    std::printf("\n");
    return 0;
  }
  if (mode == "stream") {
    route.origin = split(argv[3]);
    const std::string path = argv[4];
    const int conns = std::stoi(argv[5]);
    std::atomic<std::size_t> total{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
      threads.emplace_back([&] {
        std::string target;
        auto c = open(route, path, &target);
        c->write(request(route, target));
        const auto [status, size] = c->read_response();
        if (status != 200) fail("status " + std::to_string(status));
        total += size;
      });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("%zu %.3f %.1f\n", total.load(), secs, static_cast<double>(total) / secs / 1e6);
    return 0;
  }
  fail("unknown mode " + mode);
}
