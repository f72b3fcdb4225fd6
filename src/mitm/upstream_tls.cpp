/*
 * Configures the proxy's OpenSSL contexts on both sides, sets per connection the name or address
 * an upstream certificate must prove, and turns a failed upstream handshake into a short reason
 * plus a 502 page for the browser. expect_server_name must run on the SSL object before its
 * handshake starts, while upstream_tls_failure is read after the handshake fails. The failure
 * reason checks the certificate verification result first and looks at the handshake error only
 * when verification itself passed. Every piece of text shown on the page is HTML-escaped first, so
 * a host or reason cannot add markup.
 */
#include "mitm/upstream_tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace corvane::mitm {

namespace {

// Replaces the five HTML-special characters with entities and copies everything else unchanged;
// for example, "a<b&c" becomes "a&lt;b&amp;c".
std::string html_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void configure_upstream_client(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Level 2: at least 112 bits of security for every key and signature of the chain.
  SSL_CTX_set_security_level(ctx, 2);
  // With no callback, a chain that fails verification ends the handshake, and
  // SSL_get_verify_result then tells upstream_tls_failure why.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A server certificate must say it is one (an extended key usage without serverAuth is not).
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
}

void configure_browser_server(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2 suites: ECDHE with an AEAD cipher (no CBC, no static RSA); TLS 1.3 has only AEAD.
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
}

void expect_server_name(SSL* ssl, std::string_view host) {
  std::string name(host);
  // Only one trailing dot is dropped, and only from a name longer than one character:
  // "example.com." becomes "example.com", while "." stays as it is.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  // A literal IP address is checked against the certificate's IP entries and sends no SNI, because
  // SNI carries only host names.
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    return;
  }
  SSL_set_tlsext_host_name(ssl, name.c_str());
  // NEVER_CHECK_SUBJECT limits the match to subject alternative names, and NO_PARTIAL_WILDCARDS
  // refuses a pattern such as "f*.example.com".
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  SSL_set1_host(ssl, name.c_str());
}

std::string upstream_tls_failure(SSL* ssl, const boost::system::error_code& handshake_error) {
  // Any verification failure decides the reason, even when the handshake error says something
  // else; codes not listed here fall back to OpenSSL's own text for that code.
  switch (const long verify = SSL_get_verify_result(ssl)) {
    // Verification passed, so the cause lies in the handshake itself and the error code is
    // examined below.
    case X509_V_OK: break;
    case X509_V_ERR_CERT_HAS_EXPIRED: return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "name mismatch";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "self-signed certificate";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return "untrusted certificate authority";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL: return "key too weak";
    case X509_V_ERR_CA_MD_TOO_WEAK: return "signature algorithm too weak";
    case X509_V_ERR_INVALID_PURPOSE: return "certificate not for servers";
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION: return "name not allowed by the certificate authority";
    case X509_V_ERR_CERT_REVOKED: return "certificate revoked";
    default: return X509_verify_cert_error_string(verify);
  }
  // Only errors in the asio SSL category carry an OpenSSL error code whose reason can be
  // extracted; socket errors, such as a reset, end at the generic text.
  if (handshake_error.category() == boost::asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(handshake_error.value()))) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_WRONG_SSL_VERSION:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_VERSION_TOO_LOW: return "outdated TLS version";
      case SSL_R_EE_KEY_TOO_SMALL:
      case SSL_R_CA_KEY_TOO_SMALL: return "key too weak";
      case SSL_R_CA_MD_TOO_WEAK: return "signature algorithm too weak";
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE: return "no common cipher";
      default: break;
    }
  }
  return "TLS handshake failed";
}

Reply upstream_failure_reply(std::string_view host, std::string_view reason) {
  const std::string h = html_escaped(host), why = html_escaped(reason);
  // The 11 is the HTTP version, 1.1.
  Reply r(http::status::bad_gateway, 11);
  r.set(http::field::content_type, "text/html; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  r.body() = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Cannot reach " + h +
             "</title></head>\n<body><h1>Cannot reach " + h + "</h1>\n<p>The connection to <b>" + h +
             "</b> failed: " + why + ".</p>\n<p>Nothing from this site was shown.</p></body></html>\n";
  // Sets Content-Length from the assembled body.
  r.prepare_payload();
  return r;
}

}  // namespace corvane::mitm
