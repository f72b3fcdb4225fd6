#pragma once
// Choosing a server for the user, apart from the commands so it can be checked directly.
#include <cstdint>
#include <optional>
#include <vector>

#include "state/records.hpp"

namespace corvane::commands {

// The load as a whole percentage: 100 without capacity (max_clients below 1), else
// current_clients x 100 / max_clients, truncated. Formed in 64 bits, so a large client count
// cannot overflow into a small or negative load.
std::int64_t server_load(const state::RelayServer& server);

// The first online server (status exactly "online") with the lowest load; none when no server
// is online.
std::optional<state::RelayServer> recommended_server(const std::vector<state::RelayServer>& servers);

}  // namespace corvane::commands
