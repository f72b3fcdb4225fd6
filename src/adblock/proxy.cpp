#include "adblock/proxy.hpp"

#include <boost/asio/this_coro.hpp>

#include "adblock/handler.hpp"
#include "adblock/rewrite.hpp"
#include "log/log.hpp"
#include "mitm/ca.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "text/utf8.hpp"

namespace corvane::adblock {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG = "adblock::proxy";

Result<std::string> read_text(const std::filesystem::path& path, const char* message) {
  auto text = platform::read_data_file(path, platform::DataFileKind::Secret);
  if (!text) return std::unexpected(text.error().wrap(message));
  if (!corvane::text::is_valid_utf8(*text))
    return std::unexpected(Error(Error::Code::invalid_input, "not UTF-8 text").wrap(message));
  return std::move(*text);
}

struct Loaded {
  std::shared_ptr<mitm::CertificateAuthority> ca;
};

Result<Loaded> load_authority(const AdblockProxy& p) {
  auto cert_pem = read_text(p.cert_path, "Failed to read CA certificate PEM");
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = read_text(p.key_path, "Failed to read CA private key PEM");
  if (!key_pem) return std::unexpected(key_pem.error());
  auto key = mitm::parse_private_key_pem(*key_pem);
  if (!key) return std::unexpected(key.error().wrap("Failed to parse CA private key", Error::Code::invalid_input));
  auto cert = mitm::parse_certificate_pem(*cert_pem);
  if (!cert)
    return std::unexpected(cert.error().wrap("Failed to parse CA certificate params", Error::Code::invalid_input));
  // The file's certificate signs as it is; a key of another root is refused here rather than
  // every intercepted site failing in the browser later.
  auto ca = mitm::CertificateAuthority::create(std::move(*cert), std::move(*key), mitm::DEFAULT_CERT_CACHE, p.clock);
  if (!ca) return std::unexpected(ca.error().wrap("Failed to create CA certificate"));
  return Loaded{std::move(*ca)};
}

}  // namespace

asio::awaitable<Result<void>> AdblockProxy::run(runtime::Watch<ProxyStartState> started) && {
  const auto fail = [&](Error e) {
    started.send(ProxyStartState(std::unexpected(e)));
    return std::unexpected(std::move(e));
  };
  auto loaded = load_authority(*this);
  if (!loaded) co_return fail(loaded.error());

  auto ex = co_await asio::this_coro::executor;
  mitm::ProxyOptions options;
  options.listen = addr;
  options.ca = loaded->ca;
  options.handler = std::make_shared<AdblockHandler>(engine, stats, ex);
  options.trust = trust ? std::move(*trust) : mitm::UpstreamRoots::public_roots(loaded->ca->root());
  options.resolve = resolve;
  options.threads = threads;
  options.allowed_uids = allowed_uids;
  options.allow_loopback_upstream = allow_loopback_upstream;
  options.clock = clock;

  auto server = mitm::ProxyServer::bind(ex, std::move(options));
  if (!server) {
    // Not a wrap: this message itself names the reason ("MITM proxy error: {}" with the bind
    // failure's text), because the page and the log show the outermost message alone, and a
    // cause beneath it would only say the same again in the log.
    const Error& bind = server.error();
    co_return fail(Error(Error::Code::network, "MITM proxy error: " + bind.describe()).with_errno(bind.os_errno()));
  }
  const auto bound = (*server)->local_endpoint();
  CLOG_INFO(LOG, "MITM proxy started", {"addr", fmt::format("{}:{}", bound.address().to_string(), bound.port())});
  started.send(ProxyStartState(bound));
  co_await (*server)->serve();
  co_return Result<void>{};
}

asio::awaitable<void> run_proxy_task(AdblockProxy proxy, runtime::Watch<ProxyStartState> started) {
  auto result = co_await std::move(proxy).run(started);
  if (!result) CLOG_ERROR(LOG, "MITM proxy error", {"error", result.error().message()});
}

}  // namespace corvane::adblock
