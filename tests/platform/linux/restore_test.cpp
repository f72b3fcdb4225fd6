// What the guardian undoes on Linux: the desktop's proxy settings where they still point at us,
// and the nft table.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/linux/gnome_proxy.hpp"
#include "platform/restore_plan.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::platform;
using corvane::runtime::ProcessOutput;
using corvane::runtime::ProcessRequest;
using corvane::runtime::ProcessResult;
using corvane::runtime::RecordingProcessRunner;

// The gsettings store of one desktop user, and nft, behind a recording runner.
struct FakeSystem {
  std::map<std::string, std::string> values;
  bool table = true;
  std::shared_ptr<RecordingProcessRunner> runner = std::make_shared<RecordingProcessRunner>();
  FakeSystem() {
    set_state(GnomeProxyState{"auto", "http://wpad.example/p.pac", "", 0, "", 0});
    runner->set_responder([this](const ProcessRequest& r) -> ProcessResult {
      ProcessOutput out;
      out.exit_code = 0;
      if (r.program == "nft") {
        if (!table) {
          out.exit_code = 1;
          out.err = "Error: No such file or directory\n";
        } else if (r.args[0] == "delete") {
          table = false;
        }
        return out;
      }
      if (r.args[0] == "list-recursively") {
        for (const auto& [k, v] : values) out.out += k + " " + v + "\n";
        return out;
      }
      values[r.args.at(1) + " " + r.args.at(2)] = r.args.at(3);
      return out;
    });
  }
  void set_state(const GnomeProxyState& s) {
    values["org.gnome.system.proxy mode"] = gvariant_string(s.mode);
    values["org.gnome.system.proxy autoconfig-url"] = gvariant_string(s.autoconfig_url);
    values["org.gnome.system.proxy.http host"] = gvariant_string(s.http_host);
    values["org.gnome.system.proxy.http port"] = std::to_string(s.http_port);
    values["org.gnome.system.proxy.https host"] = gvariant_string(s.https_host);
    values["org.gnome.system.proxy.https port"] = std::to_string(s.https_port);
  }
  std::string mode() { return values["org.gnome.system.proxy mode"]; }
};

// What the guardian runs in a fresh process: the service's own reset, from the plan alone (the
// settings from before are read from the ad blocker's folder).
TEST(RestoreSystemSettings, APlanAloneRestoresWhatStillPointsAtUs) {
  struct Case {
    const char* name;
    bool user_changed_it;
    bool proxy_restored;
  };
  for (const auto& c : std::vector<Case>{{"both ours", false, true}, {"user changed the proxy since", true, false}}) {
    corvane::testing::TempDir dir{"corvane-restore"};
    FakeSystem sys;
    RestorePlan plan;
    // A keyfile store: every write is a `gsettings set` run this runner plays (the dconf writer
    // on a real session bus is tested in gnome_proxy_bus_test.cpp).
    plan.desktop_user = corvane::runtime::RunAs{1000, 1000, {"HOME=/home/u", "GSETTINGS_BACKEND=keyfile"}};
    plan.state_dir = dir.path();
    AdblockSystemOptions options{dir.path(), plan.desktop_user};
    auto system = make_adblock_system(sys.runner, options);
    ASSERT_TRUE(system->enable_proxy("127.0.0.1", 9898)) << c.name;
    ASSERT_TRUE(system->enable_quic_block()) << c.name;
    EXPECT_EQ(sys.mode(), "'manual'");
    if (c.user_changed_it) sys.set_state(GnomeProxyState{"manual", "", "10.9.9.9", 8080, "10.9.9.9", 8080});
    system.reset();  // the process is gone: nothing of it is in memory any more

    auto outcome = restore_system_settings(sys.runner, plan);
    EXPECT_EQ(outcome.proxy_restored, c.proxy_restored) << c.name;
    EXPECT_TRUE(outcome.quic_removed) << c.name;
    EXPECT_TRUE(outcome.errors.empty()) << c.name;
    EXPECT_EQ(sys.mode(), c.user_changed_it ? "'manual'" : "'auto'") << c.name;
    if (!c.user_changed_it) {
      EXPECT_EQ(sys.values["org.gnome.system.proxy autoconfig-url"], "'http://wpad.example/p.pac'") << c.name;
    }
    EXPECT_FALSE(sys.table) << c.name;
    for (const auto& r : sys.runner->requests())
      if (r.program == "gsettings") { EXPECT_EQ(r.run_as->uid, 1000u) << c.name; }
  }
}

}  // namespace
