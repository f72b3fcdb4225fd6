// The authentication endpoints: password, refresh and PKCE grants, sign-up, authorize, user.
#include "standin_backend/backend.hpp"

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "standin_backend/backend_internal.hpp"

namespace corvane::standin {

namespace json = boost::json;
using namespace detail;

namespace {

// Builds the auth error body, which repeats the HTTP status as "code" alongside a machine-readable
// error_code and a message.
std::string gotrue_error(int code, std::string_view error_code, std::string_view msg) {
  return json::serialize(json::object{{"code", code}, {"error_code", error_code}, {"msg", msg}});
}

// Builds the session reply; expires_in is the access-token TTL in seconds.
json::object session_json(const StandinBackend::Tokens& t, const std::string& email, std::int64_t ttl) {
  return json::object{{"access_token", t.access_token},
                      {"token_type", "bearer"},
                      {"expires_in", ttl},
                      {"refresh_token", t.refresh_token},
                      {"user", json::object{{"id", t.user_id}, {"aud", "authenticated"}, {"role", "authenticated"},
                                            {"email", email}}}};
}

}  // namespace

// Hashes with SHA-256, then base64url-encodes without padding. Each byte pushes 8 bits into acc,
// and every complete 6 bits emit one character. The 32-byte digest is 256 bits: 42 full characters
// plus 4 leftover bits, giving 43 characters.
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned int i = 0; i < len; ++i) {
    acc = (acc << 8) | digest[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  // The leftover bits are shifted left and padded with zeros to make one last character; 4 bits
  // gain two zero bits.
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

Reply StandinBackend::token(const RecordedRequest& req) {
  auto grant = req.query_param("grant_type");
  boost::system::error_code ec;
  // The body must be a JSON object for every grant, including an unsupported one, before the grant
  // is even looked at.
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) return Reply::json(400, gotrue_error(400, "bad_json", "Could not parse request body as JSON"));
  const auto ttl = static_cast<std::int64_t>(config_.access_token_ttl.count());

  if (grant == "password") {
    std::string email = str_or(body, {"email"}, ""), password = str_or(body, {"password"}, "");
    std::lock_guard lock(m_);
    for (const auto& u : config_.users) {
      // Email and password must both match exactly; the first such user wins.
      if (u.email == email && u.password == password) {
        return Reply::json(200, json::serialize(session_json(issue_locked(u.id), u.email, ttl)));
      }
    }
    return Reply::json(400, gotrue_error(400, "invalid_credentials", "Invalid login credentials"));
  }
  if (grant == "refresh_token") {
    std::string rt = str_or(body, {"refresh_token"}, "");
    std::lock_guard lock(m_);
    auto it = refresh_tokens_.find(rt);
    // An empty refresh token and an unknown one give the same error.
    if (rt.empty() || it == refresh_tokens_.end()) {
      return Reply::json(400, gotrue_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"));
    }
    // Single use: the presented token dies, a new pair is issued.
    std::string user_id = it->second;
    // The old token is erased before the new pair is issued, so presenting it a second time fails.
    refresh_tokens_.erase(it);
    const auto* u = user_by_id_locked(user_id);
    // If the user id no longer matches any user, the session still comes back, with an empty
    // email.
    return Reply::json(200, json::serialize(session_json(issue_locked(user_id), u ? u->email : "", ttl)));
  }
  if (grant == "pkce") {
    std::string code = str_or(body, {"auth_code"}, ""), verifier = str_or(body, {"code_verifier"}, "");
    std::lock_guard lock(m_);
    auto it = flows_.find(code);
    if (it == flows_.end()) {
      return Reply::json(404, gotrue_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found"));
    }
    FlowState flow = it->second;
    flows_.erase(it);  // a code is good for one exchange, right or wrong
    // The stored challenge was percent-decoded at authorize, so here it is compared with the raw
    // S256 of the verifier.
    if (s256_challenge(verifier) != flow.challenge) {
      return Reply::json(400, gotrue_error(400, "bad_code_verifier",
                                           "code challenge does not match previously saved code verifier"));
    }
    const auto* u = user_by_id_locked(flow.user_id);
    return Reply::json(200, json::serialize(session_json(issue_locked(flow.user_id), u ? u->email : "", ttl)));
  }
  return Reply::json(400, gotrue_error(400, "unsupported_grant_type", "unsupported_grant_type"));
}

Reply StandinBackend::signup(const RecordedRequest& req) {
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) return Reply::json(400, gotrue_error(400, "bad_json", "Could not parse request body as JSON"));
  // Checks run in order: JSON, an '@' in the email (400), a password of at least 6 characters
  // (422), then duplicates (422).
  std::string email = str_or(body, {"email"}, ""), password = str_or(body, {"password"}, "");
  if (email.find('@') == std::string::npos) {
    return Reply::json(400, gotrue_error(400, "validation_failed", "Unable to validate email address: invalid format"));
  }
  if (password.size() < 6) {
    return Reply::json(422, gotrue_error(422, "weak_password", "Password should be at least 6 characters."));
  }
  std::lock_guard lock(m_);
  for (const auto& u : config_.users) {
    if (u.email == email) return Reply::json(422, gotrue_error(422, "user_already_exists", "User already registered"));
  }
  // The reference u stays valid because nothing else touches users while the lock is held.
  config_.users.push_back({email, password, new_uuid()});
  const auto& u = config_.users.back();
  // Without a session the reply is the bare user: no tokens are issued, and role is empty.
  if (!config_.signup_returns_session) {
    return Reply::json(200, json::serialize(json::object{
                                {"id", u.id}, {"aud", "authenticated"}, {"role", ""}, {"email", u.email},
                                {"confirmation_sent_at", now_rfc3339()}}));
  }
  return Reply::json(200, json::serialize(session_json(issue_locked(u.id), u.email,
                                                       static_cast<std::int64_t>(config_.access_token_ttl.count()))));
}

// Any non-empty provider is accepted. The code challenge method is matched case-insensitively
// after decoding, so "S256" and "s256" both pass.
Reply StandinBackend::authorize(const RecordedRequest& req) {
  auto provider = req.query_param("provider");
  auto redirect = req.query_param("redirect_to");
  auto challenge = req.query_param("code_challenge");
  auto method = req.query_param("code_challenge_method");
  if (!provider || provider->empty()) {
    return Reply::json(400, gotrue_error(400, "validation_failed", "Unsupported provider: missing provider"));
  }
  if (!redirect || !challenge || !method) {
    return Reply::json(400, gotrue_error(400, "validation_failed", "PKCE flow requires code_challenge and redirect_to"));
  }
  std::string m = percent_decode(*method);
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (m != "s256") return Reply::json(400, gotrue_error(400, "validation_failed", "Unsupported code challenge method"));
  std::string code = new_uuid();
  {
    std::lock_guard lock(m_);
    const StandinConfig::User* who = nullptr;
    for (const auto& u : config_.users) {
      // Picks the user whose email equals oauth_email, or the first user when oauth_email is
      // empty.
      if (config_.oauth_email.empty() || u.email == config_.oauth_email) {
        who = &u;
        break;
      }
    }
    // Fails when there are no users at all or none has oauth_email.
    if (!who) return Reply::json(500, gotrue_error(500, "unexpected_failure", "no user to sign in"));
    // The fresh UUID becomes the single-use auth code, stored with the decoded challenge.
    flows_[code] = {who->id, percent_decode(*challenge)};
  }
  Reply r = Reply::empty(302);
  std::string target = percent_decode(*redirect);
  r.headers.emplace_back("Location", target + (target.find('?') == std::string::npos ? "?" : "&") + "code=" + code);
  return r;
}

Reply StandinBackend::user(const RecordedRequest& req) {
  // bearer_user takes m_ itself, so it must run before this method locks; m_ is not recursive.
  auto id = bearer_user(req);
  if (!id) {
    return Reply::json(403, gotrue_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired"));
  }
  std::lock_guard lock(m_);
  const auto* u = user_by_id_locked(*id);
  // A valid token whose user id matches no configured user gets 404.
  if (!u) return Reply::json(404, gotrue_error(404, "user_not_found", "User not found"));
  return Reply::json(200, json::serialize(json::object{{"id", u->id},
                                                       {"aud", "authenticated"},
                                                       {"role", "authenticated"},
                                                       {"email", u->email},
                                                       {"app_metadata", json::object{{"provider", "email"}}}}));
}

}  // namespace corvane::standin
