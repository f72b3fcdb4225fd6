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

}  // namespace corvane::supabase
