// The Linux backend of the ad blocker's machine-wide changes, against a recording runner that
// plays a settings store: what is saved, what is written and read back, what is put back.
#include <gtest/gtest.h>

#include <map>

#include "platform/adblock_system.hpp"
#include "platform/linux/adblock_system_linux.hpp"
#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/quic_block.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

using runtime::ProcessOutput;
using runtime::ProcessRequest;

// `gsettings list-recursively/get/set` and dconf's writer over a map; with `commits` false a
// write answers as done and changes nothing (as `gsettings set` does without a session bus).
// `nft` answers from `nft_exit`.
class FakeDesktop : public DconfWriter {
 public:
  FakeDesktop() {
    keys = {{"org.gnome.system.proxy mode", "'auto'"},
            {"org.gnome.system.proxy autoconfig-url", "'http://wpad.lan/proxy.pac'"},
            {"org.gnome.system.proxy.http host", "''"},
            {"org.gnome.system.proxy.http port", "0"},
            {"org.gnome.system.proxy.https host", "''"},
            {"org.gnome.system.proxy.https port", "0"}};
    runner->set_responder([this](const ProcessRequest& r) -> runtime::ProcessResult {
      ProcessOutput out;
      out.exit_code = 0;
      if (r.program == "gsettings" && r.args[0] == "list-recursively") {
        for (const auto& [k, v] : keys) out.out += k + " " + v + "\n";
      } else if (r.program == "gsettings") {
        const std::string key = r.args.at(1) + " " + r.args.at(2);
        if (r.args[0] == "get") out.out = keys.at(key) + "\n";
        if (r.args[0] == "set" && commits) keys[key] = r.args.at(3);
      } else if (r.program == "nft") {
        out.exit_code = nft_exit;
        if (nft_exit) out.err = "Error: Could not process rule: Operation not permitted";
      }
      return out;
    });
  }
  Result<void> change(const runtime::RunAs& user, const std::vector<DconfValue>& values) override {
    changes.push_back(user);
    for (const auto& v : values) {
      auto slash = v.path.rfind('/');
      std::string schema = "org.gnome" + v.path.substr(0, slash);
      for (auto& c : schema) c = c == '/' ? '.' : c;
      if (commits)
        keys.at(schema + " " + v.path.substr(slash + 1)) =
            std::holds_alternative<int>(v.value) ? std::to_string(std::get<int>(v.value))
                                                 : gvariant_string(std::get<std::string>(v.value));
    }
    return {};
  }
  std::string mode() const { return keys.at("org.gnome.system.proxy mode"); }
  std::size_t runs(const std::string& program, const std::string& first_arg) const {
    std::size_t n = 0;
    for (const auto& r : runner->requests()) n += r.program == program && !r.args.empty() && r.args[0] == first_arg;
    return n;
  }

  std::shared_ptr<runtime::RecordingProcessRunner> runner = std::make_shared<runtime::RecordingProcessRunner>();
  std::map<std::string, std::string> keys;
  std::vector<runtime::RunAs> changes;  // the user of each dconf change
  bool commits = true;
  int nft_exit = 0;
};

class AdblockSystemTest : public ::testing::Test {
 protected:
  std::shared_ptr<AdblockSystem> make() {
    AdblockSystemOptions o;
    o.state_dir = dir.path();
    o.desktop_user = runtime::RunAs{1000, 1000, {"HOME=/home/u"}};
    return linux_adblock::make_adblock_system(desktop.runner, o, owned);
  }
  std::shared_ptr<FakeDesktop> owned = std::make_shared<FakeDesktop>();
  FakeDesktop& desktop = *owned;
  testing::TempDir dir{"corvane-adblock-system"};
};

TEST_F(AdblockSystemTest, OnAndOffPutTheUsersAutoModeBack) {
  const auto before = desktop.keys;
  auto sys = make();
  ASSERT_TRUE(sys->enable_proxy("127.0.0.1", 9898));
  EXPECT_EQ(desktop.mode(), "'manual'");
  EXPECT_EQ(desktop.keys["org.gnome.system.proxy.https port"], "9898");
  // Read, written as one change, and read back in a process of its own: all as the desktop user.
  for (const auto& r : desktop.runner->requests()) {
    ASSERT_TRUE(r.run_as);
    EXPECT_EQ(r.run_as->uid, 1000u);
  }
  ASSERT_EQ(desktop.changes.size(), 1u);
  EXPECT_EQ(desktop.changes.front().uid, 1000u);
  EXPECT_EQ(desktop.runner->command_lines(),
            (std::vector<std::string>{"gsettings list-recursively org.gnome.system.proxy",
                                      "gsettings list-recursively org.gnome.system.proxy"}));
  EXPECT_TRUE(std::filesystem::exists(dir / kProxyRestoreFile));

  ASSERT_TRUE(sys->disable_proxy());
  EXPECT_EQ(desktop.keys, before);
  EXPECT_FALSE(std::filesystem::exists(dir / kProxyRestoreFile));
}

TEST_F(AdblockSystemTest, ASetThatDoesNotTakeIsAFailure) {
  desktop.commits = false;
  auto sys = make();
  auto r = sys->enable_proxy("127.0.0.1", 9898);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cannot change the desktop's proxy settings");
  EXPECT_EQ(r.error().code(), Error::Code::io);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("did not take"), std::string::npos) << r.error().describe();
  EXPECT_EQ(desktop.mode(), "'auto'");
}

TEST_F(AdblockSystemTest, SettingsTheUserChangedMeanwhileAreLeftAlone) {
  auto sys = make();
  ASSERT_TRUE(sys->enable_proxy("127.0.0.1", 9898));
  desktop.keys["org.gnome.system.proxy mode"] = "'none'";
  desktop.runner->clear();
  ASSERT_TRUE(sys->disable_proxy());
  EXPECT_EQ(desktop.runs("gsettings", "set"), 0u);
  EXPECT_EQ(desktop.mode(), "'none'");
}

// A later process (after a crash) restores the user's settings from the file, and never takes
// settings that already point at us for the user's own.
TEST_F(AdblockSystemTest, ResetAfterACrashUsesTheSavedSettings) {
  const auto before = desktop.keys;
  {
    auto sys = make();
    ASSERT_TRUE(sys->enable_proxy("127.0.0.1", 9898));
    ASSERT_TRUE(sys->enable_quic_block());
  }
  // A second enable while pointing at us (the crashed run's state) keeps the file as it was.
  {
    auto sys = make();
    ASSERT_TRUE(sys->enable_proxy("127.0.0.1", 9898));
  }
  auto later = make();
  auto done = later->reset("127.0.0.1", 9898);
  EXPECT_TRUE(done.proxy_restored);
  EXPECT_TRUE(done.quic_removed);
  EXPECT_EQ(desktop.keys, before);
  // Not ours (another port): nothing is touched.
  desktop.runner->clear();
  desktop.keys["org.gnome.system.proxy mode"] = "'manual'";
  desktop.keys["org.gnome.system.proxy.http host"] = "'127.0.0.1'";
  desktop.keys["org.gnome.system.proxy.http port"] = "3128";
  desktop.nft_exit = 1;  // and no table to remove
  done = later->reset("127.0.0.1", 9898);
  EXPECT_FALSE(done.proxy_restored);
  EXPECT_FALSE(done.quic_removed);
  EXPECT_EQ(desktop.runs("gsettings", "set"), 0u);
  EXPECT_EQ(desktop.runs("nft", "delete"), 0u);
}

// The QUIC half alone (the start-up check while something listens on the proxy's port): the
// table goes when it is there, and the desktop's settings, pointing at us, are not touched.
TEST_F(AdblockSystemTest, StaleQuicBlockGoesAloneTheSettingsStay) {
  {
    auto sys = make();
    ASSERT_TRUE(sys->enable_proxy("127.0.0.1", 9898));
    ASSERT_TRUE(sys->enable_quic_block());
  }
  const auto pointing = desktop.keys;
  desktop.runner->clear();
  auto later = make();
  EXPECT_TRUE(later->remove_stale_quic_block());
  EXPECT_EQ(desktop.runs("nft", "delete"), 1u);
  EXPECT_EQ(desktop.runner->requests().size(), 2u) << "nft list, then nft delete: nothing else";
  EXPECT_EQ(desktop.keys, pointing);
  desktop.nft_exit = 1;  // no table any more
  EXPECT_FALSE(later->remove_stale_quic_block());
  EXPECT_EQ(desktop.runs("nft", "delete"), 1u);
}

TEST_F(AdblockSystemTest, NftExitStatusDecides) {
  auto sys = make();
  ASSERT_TRUE(sys->enable_quic_block());
  const auto script = testing::read_file(dir / "quic-block.nft");
  EXPECT_EQ(script, nft_quic_block_script());
  desktop.nft_exit = 1;
  auto on = sys->enable_quic_block();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().describe(), "nft failed: Error: Could not process rule: Operation not permitted");
  EXPECT_EQ(on.error().code(), Error::Code::io);
  EXPECT_FALSE(sys->disable_quic_block());

  // The script cannot be written (its folder is a file): the errno is kept.
  AdblockSystemOptions o;
  o.state_dir = dir / "not-a-folder";
  testing::write_file(o.state_dir, "x");
  desktop.nft_exit = 0;
  auto unwritable = linux_adblock::make_adblock_system(desktop.runner, o, owned)->enable_quic_block();
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().os_errno(), ENOTDIR);
  EXPECT_EQ(unwritable.error().describe(), "Failed to write the nft script: Not a directory");
}

}  // namespace
}  // namespace corvane::platform
