#pragma once
// The proxy's TLS towards servers and towards browsers, and what a browser is told when a
// server cannot be reached.
//
// Towards servers the checks are a browser's: TLS 1.2 or later, keys and signatures of at
// least 112 bits of security (no RSA-1024, no SHA-1), a leaf fit for a server, names only from
// the subject alternative names (a name only in the common name is refused), no partial
// wildcards ("f*.example.com"), name constraints of the chain. A host written with a trailing
// dot is the same name without it. Towards browsers: TLS 1.3, or TLS 1.2 with forward-secret
// AEAD suites only.
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "mitm/proxy.hpp"

namespace corvane::mitm {

void configure_upstream_client(SSL_CTX* ctx);
void configure_browser_server(SSL_CTX* ctx);

// Sets the name (or address) the server must prove and the SNI sent; `host` as the browser
// gave it (lower case, an IPv6 address without brackets).
void expect_server_name(SSL* ssl, std::string_view host);

// Why the handshake with a server failed, in a few words for the browser's page
// ("certificate expired", "name mismatch", ...).
std::string upstream_tls_failure(SSL* ssl, const boost::system::error_code& handshake_error);

// 502 with a short HTML page naming the host and the reason; never cached.
Reply upstream_failure_reply(std::string_view host, std::string_view reason);

}  // namespace corvane::mitm
