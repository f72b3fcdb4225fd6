#pragma once
// The Linux backend of AdblockSystem: GNOME proxy settings through gsettings, nftables.
#include "platform/adblock_system.hpp"

namespace corvane::platform::linux_adblock {

std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options);

}  // namespace corvane::platform::linux_adblock
