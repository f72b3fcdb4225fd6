// Sign-in, sign-up, token refresh, user lookup and the browser sign-in with PKCE.
#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "json/codec.hpp"
#include "json/strict.hpp"
#include "supabase/client.hpp"
#include "supabase/internal.hpp"
#include "text/base64.hpp"

namespace corvane::supabase {

namespace {

// The 66 characters RFC 3986 leaves unreserved, all allowed in a PKCE verifier; the assert keeps
// the 198 = 3 x 66 rejection bound in generate_code_verifier tied to this length.
constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
static_assert(kVerifierAlphabet.size() == 66);

// Builds "what (status text): body" for a failed reply; when the body could not be read it is left
// out, so the text ends after the colon.
std::string failure(std::string_view what, const SupabaseClient::Outcome& o) {
  return std::string(what) + " (" + http::status_text(o.status) + "): " + (o.body_error ? std::string() : o.body);
}

}  // namespace

std::string generate_code_verifier() {
  // Uniform over the 66 characters: bytes of 198 or more (3 x 66) are drawn again.
  std::string out;
  out.reserve(64);
  // 96 bytes per draw: about 198/256 of them are kept, some 74 on average, so one draw usually
  // yields all 64 characters and the loop draws again only when it falls short.
  std::array<unsigned char, 96> buf{};
  while (out.size() < 64) {
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) std::abort();  // no safe way on
    for (unsigned char b : buf) {
      // Example: byte 200 is dropped; byte 131 gives 131 % 66 = 65, the '~'; byte 66 gives 0, the
      // 'A'. Each character thus comes from exactly three byte values.
      if (b >= 198) continue;
      out.push_back(kVerifierAlphabet[b % 66]);
      // Stops at exactly 64; the rest of the buffer is thrown away.
      if (out.size() == 64) break;
    }
  }
  return out;
}

// SHA-256 gives a 32-byte digest, and 32 bytes in unpadded base64url make the 43 characters the
// challenge carries.
std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return text::base64url_encode(std::span<const std::uint8_t>(digest, len));
}

// Sends nothing: it only builds the authorize address from a fresh verifier and its challenge, and
// the caller keeps the verifier for exchange_pkce_code once the redirect brings back the code.
Result<PkceTriple> SupabaseClient::generate_pkce_oauth_url(std::string_view provider) const {
  std::string verifier = generate_code_verifier();
  std::string challenge = code_challenge_s256(verifier);
  std::string url = url_for("/auth/v1/authorize");
  // Parsed only to learn whether the address already has a query, so the parameters are joined
  // with '&' rather than '?'.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(auth_error("Failed to parse authorize URL: " + parsed.error().message()));
  url += parsed->has_query() ? "&" : "?";
  url += "provider=" + http::form_urlencode(provider);
  url += "&redirect_to=" + http::form_urlencode(OAUTH_REDIRECT_URL);
  url += "&code_challenge=" + http::form_urlencode(challenge);
  url += "&code_challenge_method=s256";
  return PkceTriple{std::move(url), std::move(challenge), std::move(verifier)};
}

// Posts the e-mail and password as JSON to the password grant and checks in order: no reply, a
// non-2xx status (an auth error with status and body excerpt, not marked refused), an unreadable
// body, then a body that does not read as an AuthResponse.
boost::asio::awaitable<Result<AuthResponse>> SupabaseClient::login(std::string email, std::string password) const {
  // Temporaries stay out of co_await expressions: GCC 12 may destroy them twice.
  LoginRequest body{std::move(email), std::move(password)};
  auto req = request("POST", "/auth/v1/token?grant_type=password", nullptr, json::to_json(body));
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!is_success(out->status)) co_return std::unexpected(auth_error(failure("Login failed", *out)));
  if (out->body_error) co_return std::unexpected(auth_error("Failed to parse auth response: " + *out->body_error));
  auto parsed = json::read<AuthResponse>(out->body);
  if (!parsed) co_return std::unexpected(parsed.error().wrap("Failed to parse auth response", Error::Code::auth));
  co_return std::move(*parsed);
}

// g++ 12 pairs Boost.Asio's coroutine-frame allocation with its sized delete wrongly once both
// are inlined here (a false -Wmismatched-new-delete, GCC bug 109224); the pairing is sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<AuthResponse>> SupabaseClient::signup(std::string email, std::string password) const {
  // The e-mail is copied, not moved: it is the fallback for the returned user's address below.
  LoginRequest body{email, std::move(password)};
  auto req = request("POST", "/auth/v1/signup", nullptr, json::to_json(body));
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!is_success(out->status)) co_return std::unexpected(auth_error(failure("Signup failed", *out)));
  if (out->body_error) co_return std::unexpected(auth_error("Failed to parse signup response: " + *out->body_error));
  // A body that is not JSON at all is still an error; only missing or mistyped fields are forgiven
  // below.
  auto node = json::parse_strict(out->body);
  if (!node) co_return std::unexpected(node.error().wrap("Failed to parse signup response", Error::Code::auth));

  // Read leniently: a reply that needs e-mail confirmation carries the bare user and no tokens.
  auto member = [](const json::Node& n, std::string_view key) -> const json::Node* {
    const auto* obj = n.object();
    if (!obj) return nullptr;
    const json::Node* found = nullptr;
    for (const auto& m : *obj) {
      if (m.key == key) found = &m.value;  // the last of repeated keys, as a parsed value would hold
    }
    return found;
  };
  auto text = [&](const json::Node& n, std::string_view key) -> std::optional<std::string> {
    const auto* v = member(n, key);
    if (v && v->string()) return *v->string();
    return std::nullopt;
  };
  // Absent or non-string tokens become empty strings.
  AuthResponse r;
  r.access_token = text(*node, "access_token").value_or("");
  r.refresh_token = text(*node, "refresh_token").value_or("");
  const json::Node* user = member(*node, "user");
  // Without a "user" member the top level itself is read as the user; if the top level is not an
  // object, every lookup below finds nothing.
  if (!user) user = &*node;
  if (auto id = text(*user, "id")) {
    // An id that is missing or not a valid UUID leaves the user's id at its default.
    if (auto u = json::Uuid::parse(*id)) r.user.id = *u;
  }
  // Example: a reply with no e-mail gives back the address that was signed up.
  r.user.email = text(*user, "email").value_or(email);
  co_return r;
}
#pragma GCC diagnostic pop

// Same checks as login, against the pkce grant; the body also carries grant_type "pkce" from the
// record's default, and the verifier must be the one whose challenge went into the authorize
// address.
boost::asio::awaitable<Result<AuthResponse>> SupabaseClient::exchange_pkce_code(std::string auth_code,
                                                                               std::string code_verifier) const {
  PkceExchangeRequest body;
  body.auth_code = std::move(auth_code);
  body.code_verifier = std::move(code_verifier);
  auto req = request("POST", "/auth/v1/token?grant_type=pkce", nullptr, json::to_json(body));
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!is_success(out->status)) co_return std::unexpected(auth_error(failure("PKCE Exchange failed", *out)));
  if (out->body_error) co_return std::unexpected(auth_error("Failed to parse PKCE response: " + *out->body_error));
  auto parsed = json::read<AuthResponse>(out->body);
  if (!parsed) co_return std::unexpected(parsed.error().wrap("Failed to parse PKCE response", Error::Code::auth));
  co_return std::move(*parsed);
}

// Like login, but a non-2xx status goes through refusal_at: a 400 or 401 comes back marked
// refused, while 408, 429 and 5xx do not.
boost::asio::awaitable<Result<RefreshResponse>> SupabaseClient::refresh_token(std::string refresh_token) const {
  RefreshRequest body{std::move(refresh_token)};
  auto req = request("POST", "/auth/v1/token?grant_type=refresh_token", nullptr, json::to_json(body));
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!is_success(out->status))
    co_return std::unexpected(refusal_at(out->status, auth_error(failure("Token refresh failed", *out))));
  if (out->body_error) co_return std::unexpected(auth_error("Failed to parse refresh response: " + *out->body_error));
  auto parsed = json::read<RefreshResponse>(out->body);
  if (!parsed) co_return std::unexpected(parsed.error().wrap("Failed to parse refresh response", Error::Code::auth));
  co_return std::move(*parsed);
}

boost::asio::awaitable<Result<AuthUser>> SupabaseClient::get_user(std::string access_token) const {
  // The access token goes as the bearer; there is no body, so no Content-Type.
  auto req = request("GET", "/auth/v1/user", &access_token, std::nullopt);
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // A rejected token here is an Auth failure, not Unauthorized: it sets off no refresh.
  if (!is_success(out->status))
    co_return std::unexpected(refusal_at(out->status, auth_error("Invalid or expired token")));
  if (out->body_error) co_return std::unexpected(auth_error("Failed to parse user response: " + *out->body_error));
  auto parsed = json::read<AuthUser>(out->body);
  if (!parsed) co_return std::unexpected(parsed.error().wrap("Failed to parse user response", Error::Code::auth));
  co_return std::move(*parsed);
}

}  // namespace corvane::supabase
