#pragma once
// The Linux backend of AdblockSystem: GNOME proxy settings (gsettings, dconf), nftables.
#include "platform/adblock_system.hpp"
#include "platform/linux/gnome_proxy.hpp"

namespace corvane::platform::linux_adblock {

// `dconf`: the one-step writer of the proxy settings (session_bus_dconf() in the product; null:
// a `gsettings set` run per key, the form of settings backends other than dconf).
std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options, std::shared_ptr<DconfWriter> dconf);

}  // namespace corvane::platform::linux_adblock
