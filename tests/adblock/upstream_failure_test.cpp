// Servers whose TLS a browser would refuse, behind the ad blocker's proxy: none of their content
// reaches the browser, which gets a 502 page naming the host and the reason instead. The
// certificates are made here with OpenSSL, each origin on loopback.
#include "adblock/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <map>
#include <thread>

#include "adblock/cert_manager.hpp"
#include "mitm/ca.hpp"
#include "mitm/test_origin.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"
#include "support/watch_wait.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using mitm::PkeyPtr;
using mitm::X509Ptr;
using mitm::testing::Origin;
using mitm::testing::OriginReply;

// Seconds in a day; Blueprint validity bounds are offsets in seconds from the signing time.
constexpr long kDay = 86400;

// What a test certificate is: its key, names, validity, signature and extensions.
struct Blueprint {
  std::string cn;
  std::string san;          // "DNS:a.test,DNS:b.test"; empty: none
  int rsa_bits = 0;         // 0: P-256
  bool sha1 = false;        // signed with SHA-1 instead of SHA-256
  // By default a certificate is valid from a day ago until 30 days ahead, so it is valid now
  // unless a case changes these bounds.
  long from = -kDay, to = 30 * kDay;  // seconds from now
  std::string eku{};        // "clientAuth"; empty: none
  bool ca = false;
  std::string name_constraints{};  // "permitted;DNS:.allowed.test"
};

struct Made {
  PkeyPtr key;
  X509Ptr cert;
};

// Builds the extension from an OpenSSL config string, with the issuer in the context so values
// such as "keyid:always" can be taken from it; a string OpenSSL cannot parse fails the test. The
// certificate keeps its own copy, so the built extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer` (none: by itself).
Made make(const Blueprint& s, const Made* issuer = nullptr) {
  Made m;
  // A nonzero rsa_bits gives an RSA key of that size, for example 1024 for the weak-key case; zero
  // gives a P-256 key.
  m.key = PkeyPtr(s.rsa_bits ? EVP_RSA_gen(static_cast<unsigned>(s.rsa_bits)) : EVP_EC_gen("P-256"));
  m.cert = X509Ptr(X509_new());
  X509* x = m.cert.get();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions added below
  // need.
  X509_set_version(x, 2);
  // Static, so every certificate made in this process gets its own serial, starting at 1001.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x, name);
  // Without an issuer the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_NAME_free(name);
  // Offsets are relative to now; the expired case runs from -30 days to -1 day, so its end already
  // lies in the past.
  X509_time_adj_ex(X509_getm_notBefore(x), 0, s.from, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, s.to, nullptr);
  X509_set_pubkey(x, m.key.get());
  X509* signer = issuer ? issuer->cert.get() : x;
  if (s.ca) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  // An authority key identifier is added only for issued certificates; it takes the issuer's
  // subject key identifier, which the line above gives every certificate.
  if (issuer) add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
  if (!s.san.empty()) add_ext(x, signer, NID_subject_alt_name, s.san);
  if (!s.eku.empty()) add_ext(x, signer, NID_ext_key_usage, s.eku);
  if (!s.name_constraints.empty()) add_ext(x, signer, NID_name_constraints, s.name_constraints);
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : m.key.get();
  // EXPECT rather than ASSERT because this function returns a value.
  EXPECT_GT(X509_sign(x, signing_key, s.sha1 ? EVP_sha1() : EVP_sha256()), 0) << mitm::openssl_error_text();
  return m;
}

// A server leaf whose common name and only SAN are both the host, with default validity, a P-256
// key and SHA-256.
Blueprint leaf(const std::string& host) { return Blueprint{host, "DNS:" + host}; }
// A CA certificate valid for ten years with no SAN.
Blueprint authority(const std::string& cn) {
  Blueprint s{cn, ""};
  s.ca = true;
  s.to = 3650 * kDay;
  return s;
}

// The ad blocker's proxy task on a loopback port of its own, for the life of the object.
class RunningProxy {
 public:
  // Spawns the proxy task, runs the io_context on a thread of its own, and waits until the task
  // reports its start result, a success or a failure.
  explicit RunningProxy(AdblockProxy proxy) {
    asio::co_spawn(io_, run_proxy_task(std::move(proxy), started_),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { ended_.open(); }));
    thread_ = std::thread([this] { io_.run(); });
    // Not asserted here: a proxy that did not start has no address, which each test checks.
    (void)testing::wait_for_watch(io_.get_executor(), started_,
                                  [](const ProxyStartState& s) { return s.has_value(); });
  }
  // The cancellation is posted so it is emitted on the io thread, where the task runs; the work
  // guard is released, the context stopped and the thread joined only after the task has ended.
  ~RunningProxy() {
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(ended_.wait()) << "the proxy task outlived its cancellation";
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Where it listens; none when it did not start.
  std::optional<tcp::endpoint> at() const {
    // An empty state means no start has been reported yet; a state holding a failure means the
    // proxy did not start.
    const auto state = started_.get();
    if (!state || !*state) return std::nullopt;
    return **state;
  }

 private:
  asio::io_context io_;
  // Declared after io_, so io_ is built first; the guard keeps io_.run from returning while
  // nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::cancellation_signal cancel_;
  testing::Gate ended_;  // opened when the proxy task has returned
  runtime::Watch<ProxyStartState> started_;
  std::thread thread_;
};

struct Case {
  const char* name;
  std::string host;
  Blueprint blueprint;
  // trusted is the root the proxy trusts, stranger is an unrelated root, self is self-signed, and
  // constrained is the intermediate with name constraints.
  enum Issuer { trusted, stranger, self, constrained } issuer = trusted;
  bool old_tls = false;  // the server speaks TLS 1.0 and 1.1 only
  const char* reason;    // on the page; none: the page is served
};

TEST(AdblockUpstreamFailures, EveryFailingServerGetsA502PageWithTheHostAndTheReason) {
  corvane::testing::TempDir dir{"corvane-upstream"};
  // The only certificate the proxy is given as an upstream root.
  const Made root = make(authority("Upstream Test Root"));
  const Made stranger = make(authority("Stranger Root"));
  Blueprint constrained_blueprint = authority("Constrained Intermediate");
  // Signed by the trusted root and permitting only names under .allowed.test, so the outside.test
  // leaf it signs falls outside them.
  constrained_blueprint.name_constraints = "permitted;DNS:.allowed.test";
  const Made constrained = make(constrained_blueprint, &root);

  // Copies a blueprint, applies one change to the copy and returns it, so each case can vary a
  // leaf inline.
  const auto with = [](Blueprint s, auto change) {
    change(s);
    return s;
  };
  // One sound server and twelve refusals. The cnonly case has no SAN, so its name is only in the
  // common name; the wildcard case puts "s*" in a label, which is expected not to match
  // site.wild.test.
  std::vector<Case> cases = {
      {"a sound server", "good.test", leaf("good.test"), Case::trusted, false, nullptr},
      {"self-signed", "self.test", leaf("self.test"), Case::self, false, "self-signed certificate"},
      {"expired", "expired.test", with(leaf("expired.test"), [](Blueprint& s) { s.from = -30 * kDay, s.to = -kDay; }),
       Case::trusted, false, "certificate expired"},
      {"not yet valid", "early.test", with(leaf("early.test"), [](Blueprint& s) { s.from = kDay; }), Case::trusted, false,
       "certificate not yet valid"},
      {"wrong name", "wrongname.test", leaf("other.test"), Case::trusted, false, "name mismatch"},
      {"name only in the common name", "cnonly.test", Blueprint{"cnonly.test", ""}, Case::trusted, false, "name mismatch"},
      {"partial wildcard", "site.wild.test", leaf("s*.wild.test"), Case::trusted, false, "name mismatch"},
      {"untrusted authority", "stranger.test", leaf("stranger.test"), Case::stranger, false,
       "untrusted certificate authority"},
      {"RSA-1024", "rsa1024.test", with(leaf("rsa1024.test"), [](Blueprint& s) { s.rsa_bits = 1024; }), Case::trusted,
       false, "key too weak"},
      {"SHA-1 signature", "sha1.test", with(leaf("sha1.test"), [](Blueprint& s) { s.sha1 = true; }), Case::trusted, false,
       "signature algorithm too weak"},
      {"client-only certificate", "clientonly.test", with(leaf("clientonly.test"), [](Blueprint& s) { s.eku = "clientAuth"; }),
       Case::trusted, false, "certificate not for servers"},
      {"TLS 1.0 and 1.1 only", "oldtls.test", leaf("oldtls.test"), Case::trusted, true, "outdated TLS version"},
      {"outside the name constraints", "outside.test", leaf("outside.test"), Case::constrained, false,
       "name not allowed by the certificate authority"},
  };

  // One origin per case, its certificate and TLS as the case says.
  std::vector<std::unique_ptr<ssl::context>> contexts;
  std::vector<std::unique_ptr<Origin>> origins;
  std::map<std::string, std::uint16_t> ports;
  for (const auto& c : cases) {
    // Picks the signer from the case's issuer; self maps to no issuer, which make turns into a
    // self-signed certificate.
    const Made* issuer = c.issuer == Case::trusted ? &root : c.issuer == Case::stranger ? &stranger
                         : c.issuer == Case::constrained ? &constrained : nullptr;
    const Made made = make(c.blueprint, issuer);
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    // Security level 0 lets the origin use the RSA-1024 key, the SHA-1 signature and the old
    // protocols, so any refusal has to come from the proxy.
    SSL_CTX_set_security_level(native, 0);
    SSL_CTX_use_certificate(native, made.cert.get());
    SSL_CTX_use_PrivateKey(native, made.key.get());
    // The proxy trusts only the root, so the constrained origin sends the intermediate in its
    // chain to let the chain reach the root.
    if (c.issuer == Case::constrained) SSL_CTX_add1_chain_cert(native, constrained.cert.get());
    if (c.old_tls) {
      SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
      // TLS 1.0 and 1.1 suites also need security level 0 in the cipher string.
      SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
    }
    origins.push_back(std::make_unique<Origin>(
        [](const auto&) {
          return OriginReply{mitm::testing::raw_response(200, {{"Content-Type", "text/plain"}}, "origin content"), false};
        },
        ctx.get()));
    // The resolver maps each host to its own origin's port.
    ports[c.host] = origins.back()->port();
    // The origin is handed only a raw pointer to the context, so the context is kept in contexts
    // until the test ends.
    contexts.push_back(std::move(ctx));
  }

  auto cm = CertManager::load_or_generate(dir.path());
  ASSERT_TRUE(cm) << cm.error().describe();
  auto engine = std::make_shared<AdblockEngine>(dir.path() / "adblock" / "filter_lists");
  // The extra reference belongs to the SharedX509, which frees its own reference; root keeps the
  // one it already holds.
  X509_up_ref(root.cert.get());
  mitm::UpstreamRoots trust{{mitm::SharedX509(root.cert.get(), mitm::X509Free{})}};
  mitm::Resolver resolve = [ports](std::string host, std::uint16_t)
      -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
    // A trailing dot is dropped, so "good.test." resolves to the same origin as "good.test".
    if (host.ends_with(".")) host.pop_back();
    const auto it = ports.find(host);
    if (it == ports.end()) co_return std::unexpected(corvane::Error(corvane::Error::Code::network, "unknown host"));
    co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), it->second}};
  };
  AdblockProxy proxy{cm->cert_path, CertManager::key_path_for(cm->cert_path),
                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), engine,
                     std::make_shared<AdblockStats>(), trust, resolve};
  proxy.allow_loopback_upstream = true;
  RunningProxy running(std::move(proxy));
  ASSERT_TRUE(running.at());
  const auto port = running.at()->port();

  // Runs curl through the shell via the proxy, trusting the proxy's root through --cacert, with
  // the body written to a file and only the status code printed; stderr is merged into the output,
  // so a curl error message would appear next to the status. Returns the output and the body.
  const auto curl = [&](const std::string& url) {
    const auto body = dir.path() / "body";
    // Removed first, so a request that writes no body cannot show the previous case's body.
    std::filesystem::remove(body);
    const std::string cmd = fmt::format(
        "curl -sS --http1.1 --max-time 30 -x http://127.0.0.1:{} --cacert '{}' -o '{}' -w '%{{http_code}}' '{}' 2>&1",
        port, cm->cert_path.string(), body.string(), url);
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return std::pair{out, corvane::testing::read_file(body)};
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto [status, body] = curl("https://" + c.host + "/page");
    const auto why = body.find("failed: ");
    // Takes the text after "failed: " (8 characters) up to the next period; "...failed: key too
    // weak." becomes "key too weak". Without that marker the whole body is shown.
    const std::string shown = why == std::string::npos ? body : body.substr(why + 8, body.find('.', why) - why - 8);
    std::printf("%-30s %s %s\n", c.name, status.c_str(), shown.c_str());
    if (!c.reason) {
      EXPECT_EQ(status, "200");
      EXPECT_EQ(body, "origin content");
      // The sound server receives exactly the one request.
      EXPECT_EQ(origins[i]->requests(), 1);
      continue;
    }
    EXPECT_EQ(status, "502");
    EXPECT_NE(body.find("Cannot reach " + c.host), std::string::npos) << body;
    EXPECT_NE(body.find(std::string("failed: ") + c.reason + "."), std::string::npos) << body;
    EXPECT_EQ(body.find("origin content"), std::string::npos);
    // Zero requests means the proxy refused the connection before sending the request over it.
    EXPECT_EQ(origins[i]->requests(), 0) << "the origin's request was sent over a refused connection";
  }
  // A host written with a trailing dot is checked against its certificate as the same name.
  const auto [dotted, dotted_body] = curl("https://good.test./page");
  EXPECT_EQ(dotted, "200");
  EXPECT_EQ(dotted_body, "origin content");

}

// Towards the browser the proxy offers TLS 1.3 and TLS 1.2 with AEAD suites only.
TEST(AdblockBrowserTls, OnlyTls12AeadSuitesAndTls13AreOffered) {
  // Connects to the proxy as a browser would and offers TLS versions and TLS 1.2 suites one at a
  // time, checking which handshakes are accepted.
  corvane::testing::TempDir dir{"corvane-browser-tls"};
  auto cm = CertManager::load_or_generate(dir.path());
  ASSERT_TRUE(cm) << cm.error().describe();
  auto engine = std::make_shared<AdblockEngine>(dir.path() / "adblock" / "filter_lists");
  // Every lookup fails; this test never reaches an upstream.
  mitm::Resolver resolve = [](std::string, std::uint16_t)
      -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
    co_return std::unexpected(corvane::Error(corvane::Error::Code::network, "no upstream in this test"));
  };
  AdblockProxy proxy{cm->cert_path, CertManager::key_path_for(cm->cert_path),
                     tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), engine,
                     std::make_shared<AdblockStats>(), mitm::UpstreamRoots{}, resolve};
  RunningProxy running(std::move(proxy));
  ASSERT_TRUE(running.at());
  const tcp::endpoint at = *running.at();

  struct Offer {
    const char* name;
    int max_version;
    const char* ciphers;  // TLS 1.2 suites offered
    bool accepted;
  };
  const Offer offers[] = {
      {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true},
      {"TLS 1.2 AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.2 CBC only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256",
       false},
      {"TLS 1.1", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
      {"TLS 1.0", TLS1_VERSION, "DEFAULT:@SECLEVEL=0", false},
  };
  asio::io_context client_io;
  for (const auto& o : offers) {
    SCOPED_TRACE(o.name);
    tcp::socket s(client_io);
    s.connect(at);
    // The tunnel is opened with CONNECT, and the proxy's TLS toward the browser then runs on the
    // same socket.
    asio::write(s, asio::buffer(std::string("CONNECT tls.test:443 HTTP/1.1\r\nHost: tls.test:443\r\n\r\n")));
    asio::streambuf in;
    // Reads the reply headers only to move past them; the status is not checked.
    asio::read_until(s, in, "\r\n\r\n");
    ssl::context ctx(ssl::context::tls_client);
    // The minimum stays at TLS 1.0, so each offer differs only in its maximum version and its
    // cipher list.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), o.max_version);
    // In OpenSSL this list sets suites only for TLS 1.2 and below; the TLS 1.3 offer uses the
    // library's default 1.3 suites.
    SSL_CTX_set_cipher_list(ctx.native_handle(), o.ciphers);
    ssl::stream<tcp::socket&> tls(s, ctx);
    // Sends tls.test as SNI, the host named in the CONNECT.
    SSL_set_tlsext_host_name(tls.native_handle(), "tls.test");
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::client, ec);
    std::printf("%-28s %s\n", o.name, ec ? ("refused: " + ec.message()).c_str() : SSL_get_cipher_name(tls.native_handle()));
    // A handshake without error must match exactly the offers marked accepted.
    EXPECT_EQ(!ec, o.accepted) << ec.message();
  }

}

}  // namespace
}  // namespace corvane::adblock
