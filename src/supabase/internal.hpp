#pragma once
// Shared by the request files of the backend client; not part of its interface.
#include <optional>
#include <string>

#include "supabase/client.hpp"

namespace corvane::supabase {

// The reply of one request whose status arrived. `body_error` is set when the body could not be
// read to the end; `body` is then empty.
struct SupabaseClient::Outcome {
  int status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The backend answered and said no: a 4xx other than 408 (request time-out) and 429 (too many
// requests), which are worth trying again later.
inline bool is_refusal(int status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

inline Error auth_error(std::string text) { return Error(Error::Code::auth, std::move(text)); }
inline Error network_error(std::string text) { return Error(Error::Code::network, std::move(text)); }
inline Error session_expired() { return Error(Error::Code::unauthorized, "Session expired"); }

// `error`, marked as the backend's refusal when `status` is one.
inline Error refusal_at(int status, Error error) {
  if (is_refusal(status)) return std::move(error).mark_refused();
  return error;
}

}  // namespace corvane::supabase
