#pragma once
// The tunnel's data path: IP packets from the TUN device are encrypted and sent to the server,
// datagrams from the server are decrypted and written to the device, and the WireGuard timers
// run every 250 ms. It ends only when the shutdown signal turns true.
#include "dns_filter/mod.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/watch.hpp"
#include "state/records.hpp"
#include "tun/tun_read_write.hpp"
#include "tunnel/transport.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace corvane::tunnel {

using SharedStats = std::shared_ptr<runtime::AsyncRwLock<state::ConnectionStats>>;

// The packet device the loop owns and closes when it ends. With a tun::TunDevice the loop takes
// every packet already waiting after each wake-up, not one per wake-up.
using LoopDevice = std::unique_ptr<tun::TunReadWrite>;

// How a loop runs beyond its device and carrier. The loop keeps its own copy for its whole
// life, so what is added here (a filter for the device's packets, say) is read from the loop's
// state by every data path.
struct LoopOptions {
  // Send a handshake initiation at start (the client side). The responder waits for the peer.
  bool initiate = true;
  // Shown every packet read from the device before it is sealed: a blocked DNS query is answered
  // by writing the filter's reply to the device, and the query is neither sent nor counted.
  // The product passes none.
  std::shared_ptr<const dns_filter::DnsFilter> dns_filter{};
};

// Starts the loop on `executor` and returns at once. `finished` turns true once the loop has
// ended and released the device and the transport. False when the loop could not start (keys
// the engine refuses, a device without a descriptor, a carrier without a side for the threads,
// threads the system would not start): it then lets go of its parts at once and `finished`
// turns true all the same.
bool run_tunnel(boost::asio::any_io_executor executor, LoopDevice device, TransportLayer transport,
                wireguard::SecretKey private_key, wireguard::PublicKey peer_public_key,
                runtime::Watch<bool> shutdown, SharedStats stats, runtime::Watch<bool> finished,
                LoopOptions options = {});
// The same with the engine state already made from the keys: a caller that must refuse keys the
// engine cannot use before it changes anything makes the engine first.
bool run_tunnel(boost::asio::any_io_executor executor, std::unique_ptr<wireguard::Tunnel> engine, LoopDevice device,
                TransportLayer transport, runtime::Watch<bool> shutdown, SharedStats stats,
                runtime::Watch<bool> finished, LoopOptions options = {});

}  // namespace corvane::tunnel
