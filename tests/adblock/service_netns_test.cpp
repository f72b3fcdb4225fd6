// The ad-block service with the real nftables backend, inside a network namespace of the test's
// own (never the host's ruleset): a stale table goes when the service is created, also while
// another program listens on the proxy's port 9898; on makes the table, off removes it, and
// another program on port 9898 fails the start before anything is changed. The desktop proxy
// settings stay in memory here (the gsettings backend has tests of its own).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "adblock/service.hpp"
#include "platform/adblock_system.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_adblock_system.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Proxy settings in memory, packet filter for real.
class NftOnlySystem final : public platform::AdblockSystem {
 public:
  explicit NftOnlySystem(std::shared_ptr<platform::AdblockSystem> real) : real_(std::move(real)) {}
  Result<void> enable_proxy(const std::string& h, int p) override { return settings.enable_proxy(h, p); }
  Result<void> disable_proxy() override { return settings.disable_proxy(); }
  Result<void> enable_quic_block() override { return real_->enable_quic_block(); }
  Result<void> disable_quic_block() override { return real_->disable_quic_block(); }
  platform::AdblockReset reset(const std::string& h, int p) override {
    auto mine = settings.reset(h, p);
    auto real = real_->reset(h, p);
    return {mine.proxy_restored, real.quic_removed, {}};
  }
  bool remove_stale_quic_block() override { return real_->remove_stale_quic_block(); }
  testing::FakeAdblockSystem settings;

 private:
  std::shared_ptr<platform::AdblockSystem> real_;
};

std::string tables() {
  runtime::SystemProcessRunner runner;
  auto out = runner.run_sync({.program = "nft", .args = {"list", "tables"}});
  return out ? out->out : "nft did not run";
}

TEST(AdblockServiceNetns, QuicTableFollowsTheServiceAndAStaleOneGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  runtime::SystemProcessRunner runner;
  ASSERT_TRUE(runner.run_sync({.program = "ip", .args = {"link", "set", "lo", "up"}}));

  testing::TempDir dir("corvane-adblock-netns");
  testing::TempDir home("corvane-adblock-netns-home");
  platform::AdblockSystemOptions so;
  so.state_dir = dir / "state";
  std::filesystem::create_directories(so.state_dir);
  // No bus: the real backend's reset never reaches anyone's settings.
  so.desktop_user = runtime::RunAs{0, 0, {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(),
                                          "DBUS_SESSION_BUS_ADDRESS=disabled:"}};
  auto real = platform::make_adblock_system(std::make_shared<runtime::SystemProcessRunner>(), so);

  // An earlier run died with the block in place.
  ASSERT_TRUE(real->enable_quic_block());
  std::printf("tables before start-up: [%s]\n", tables().c_str());
  ASSERT_NE(tables().find("corvane_quic"), std::string::npos);

  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto system = std::make_shared<NftOnlySystem>(real);
  AdblockServiceOptions o;
  o.system = system;
  o.executor = rt.executor();  // proxy_addr: the real 127.0.0.1:9898, inside this namespace
  o.fetcher = [](const std::string&) -> Result<FetchReply> {
    return std::unexpected(Error(Error::Code::network, "offline"));
  };
  // Another program listens on the proxy's port meanwhile: the stale block goes all the same.
  std::optional<AdblockService> svc_slot;
  {
    asio::io_context io;
    tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 9898));
    squatter.listen();
    auto created = AdblockService::create(dir.path(), o);
    ASSERT_TRUE(created) << created.error().describe();
    svc_slot.emplace(std::move(*created));
  }
  auto* svc = &*svc_slot;
  std::printf("tables after start-up check: [%s]\n", tables().c_str());
  EXPECT_EQ(tables().find("corvane_quic"), std::string::npos);

  // Another program holds 9898: the start fails before the settings or the filter change.
  {
    asio::io_context io;
    tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 9898));
    squatter.listen();
    auto r = asio::co_spawn(rt.executor(), svc->start(), asio::use_future).get();
    ASSERT_FALSE(r);
    std::printf("start with 9898 taken: %s\n", r.error().message().c_str());
    EXPECT_EQ(r.error().message(), "MITM proxy error: Address already in use");
    EXPECT_EQ(system->settings.count("enable_proxy"), 0u);
    EXPECT_EQ(tables().find("corvane_quic"), std::string::npos);
  }

  ASSERT_TRUE(asio::co_spawn(rt.executor(), svc->start(), asio::use_future).get());
  EXPECT_EQ(system->settings.pointing_at(), "127.0.0.1:9898");
  const std::string on = tables();
  std::printf("tables while on: [%s]\n", on.c_str());
  EXPECT_NE(on.find("table inet corvane_quic"), std::string::npos);

  asio::co_spawn(rt.executor(), svc->stop(), asio::use_future).get();
  const std::string off = tables();
  std::printf("tables after off: [%s]\n", off.c_str());
  EXPECT_EQ(off.find("corvane_quic"), std::string::npos);
  EXPECT_FALSE(system->settings.pointing_at());
}

}  // namespace
}  // namespace corvane::adblock
