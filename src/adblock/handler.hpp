#pragma once
// The proxy's request and response hooks for the ad blocker: each request is classified,
// checked against the filter engine and either let through or answered with a small harmless
// reply; HTML responses of requests let through get the page's cosmetic filters.
#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adblock/engine.hpp"
#include "adblock/stats.hpp"
#include "mitm/proxy.hpp"

namespace corvane::adblock {

// A transparent 1x1 GIF89a.
inline constexpr std::array<unsigned char, 43> BLOCKED_IMAGE_GIF = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
    0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

// The replacement reply for a blocked request of this type.
mitm::Reply build_blocked_response(std::string_view request_type);

// The request type from Sec-Fetch-Dest, else Accept, else the URL's extension.
std::string classify_request(const mitm::RequestHead& request, std::string_view url);

class AdblockHandler : public mitm::Handler {
 public:
  // Statistics are recorded by tasks deferred to `records` (for a proxy's connection, to the
  // executor it runs on), never awaited by the request.
  AdblockHandler(std::shared_ptr<const AdblockEngine> engine, std::shared_ptr<AdblockStats> stats,
                 boost::asio::any_io_executor records);

  std::optional<std::string> request_url;
  std::shared_ptr<const AdblockEngine> engine;
  std::shared_ptr<AdblockStats> stats;

  // Nothing: forward the request; otherwise the reply to send instead.
  std::optional<mitm::Reply> handle_request(const mitm::RequestHead& request);
  // The response of a forwarded request whose body was read whole (at most
  // MAX_HTML_REWRITE_BYTES): rewritten when it is an HTML page that has cosmetic filters.
  mitm::Reply handle_response(mitm::ResponseHead head, std::string body);
  // The same, every copy made of the page counted in `lease` (which counts `body` already),
  // and on return the reply's body in it: a page that finds no room in it goes on as it came.
  mitm::Reply handle_response(mitm::ResponseHead head, std::string body, mitm::BudgetLease& lease);

  std::unique_ptr<mitm::Handler> clone() const override;
  std::optional<mitm::Reply> on_request(const mitm::RequestHead& request) override { return handle_request(request); }
  bool intercept(const mitm::RequestHead&) override { return true; }
  std::size_t want_body(const mitm::RequestHead& request, const mitm::ResponseHead& head) override;
  mitm::Reply on_response(mitm::ResponseHead head, std::string body, mitm::BudgetLease& lease) override;
  void on_body_too_large() override;
  void on_body_error(std::string_view error) override;
  mitm::Reply on_upstream_error(std::string_view error) override;
  void on_connection(const boost::asio::any_io_executor& connection) override { records_ = connection; }

 private:
  boost::asio::any_io_executor records_;
};

}  // namespace corvane::adblock
