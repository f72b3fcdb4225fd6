#include "commands/register.hpp"

namespace corvane::commands {

// Each group of commands registers itself here once its service is built.
void register_app_commands(Dispatcher& d) {
  register_preference_commands(d);
  register_account_commands(d);
  register_server_commands(d);
  register_connection_commands(d);
  register_bonding_commands(d);
  register_adblock_commands(d);
}

}  // namespace corvane::commands
