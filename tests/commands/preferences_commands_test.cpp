/*
 * Drives the preferences, favourites and recents commands through a real dispatcher that has the
 * app commands registered. XDG_DATA_HOME points at a fresh temporary directory, so each test
 * starts with no saved files. Each call dispatches a JSON request and runs the io_context until
 * the reply callback has fired. The tests then compare the serialized reply and the bytes written
 * under data/corvane.
 */
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/register.hpp"
#include "support/temp_dir.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// The six commands over a private XDG_DATA_HOME.
struct PrefsCommands : ::testing::Test {
  boost::asio::io_context io;
  commands::Dispatcher d{commands::Managed{}, io.get_executor()};
  corvane::testing::TempDir tmp{"corvane-prefs-cmd"};
  const fs::path data = tmp.path();

  // The variable must be set before registration, and it is overwritten each time, so the commands
  // resolve their files inside this test's directory.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    commands::register_app_commands(d);
  }

  fs::path file(const char* name) const { return data / "corvane" / name; }
  std::string read(const char* name) const {
    std::ifstream in(file(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Returns the reply captured by the callback. Dispatch only queues the work, so the loop has to
  // run before the optional is filled.
  commands::Reply call(const std::string& name, std::string_view args) {
    std::optional<commands::Reply> reply;
    EXPECT_TRUE(d.dispatch({name, *json::parse_strict(args), [&](commands::Reply r) { reply = std::move(r); }}));
    // run() leaves the context stopped once it runs out of work. Without restart, a second call in
    // the same test would return at once with no reply.
    io.restart();
    io.run();  // until the blocking pool has let go of the loop too
    return *reply;
  }
  std::string ok(const std::string& name, std::string_view args = "{}") {
    auto r = call(name, args);
    // The error is serialized into the failure message, so a failed step shows what the command
    // answered.
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : boost::json::serialize(r.error()));
    return r ? boost::json::serialize(*r) : "";
  }
};

TEST_F(PrefsCommands, DefaultsThenPartialSaveKeepsDefaultsAndDropsUnknownKeys) {
  EXPECT_EQ(ok("load_preferences"),
            R"({"auto_connect_on_launch":false,"launch_on_startup":false,"kill_switch_enabled":false,)"
            R"("notifications_enabled":true,"custom_dns":null,"minimize_to_tray_on_close":true,)"
            R"("bonding_mode":"None","theme":"system"})");
  // Only theme is given. The other keys keep their defaults, and the unknown adblock_enabled is
  // neither an error nor written to disk.
  EXPECT_EQ(ok("save_preferences", R"({"prefs":{"theme":"dark","adblock_enabled":true}})"), "null");
  const std::string loaded = ok("load_preferences");
  EXPECT_NE(loaded.find(R"("theme":"dark")"), std::string::npos);
  EXPECT_NE(loaded.find(R"("notifications_enabled":true)"), std::string::npos);
  EXPECT_EQ(read("preferences.json").find("adblock_enabled"), std::string::npos);
}

TEST_F(PrefsCommands, RepeatedKeyInPrefsIsAnArgumentError) {
  auto r = call("save_preferences", R"({"prefs":{"theme":"dark","theme":"light"}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(std::string(r.error().as_string()).find("duplicate field `theme`"), std::string::npos);
  // Parsing fails before any write, so no file is created.
  EXPECT_FALSE(fs::exists(file("preferences.json")));
}

TEST_F(PrefsCommands, FavouritesAreLowerCasedAndBadIdsLeaveTheFileAlone) {
  EXPECT_EQ(ok("load_favorites"), "[]");
  EXPECT_EQ(ok("save_favorites", R"({"serverIds":["6F1C7A2E-8A55-4D0F-9A57-0E1BB1F0A001"]})"), "null");
  EXPECT_EQ(ok("load_favorites"), R"(["6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a001"])");
  const std::string before = read("favorites.json");
  auto r = call("save_favorites", R"({"serverIds":["6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a002","nope"]})");
  EXPECT_FALSE(r.has_value());
  // One bad id rejects the whole list and leaves the earlier file unchanged byte for byte.
  EXPECT_EQ(read("favorites.json"), before);
}

TEST_F(PrefsCommands, RecentsNeedEveryKeyAndAnEmptyListIsWritten) {
  const char* good =
      R"({"recents":[{"server_id":"6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a001","city":"Oslo","country_code":"NO",)"
      R"("connected_at":"2025-01-02T03:04:05Z"}]})";
  EXPECT_EQ(ok("save_recents", good), "null");
  auto r = call("save_recents",
                R"({"recents":[{"server_id":"6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a001","country_code":"NO","connected_at":"x"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(std::string(r.error().as_string()).find("missing field `city`"), std::string::npos);
  EXPECT_NE(read("recents.json").find("Oslo"), std::string::npos);
  // An empty list is saved too and replaces the stored entry, so load then reports an empty array.
  EXPECT_EQ(ok("save_recents", R"({"recents":[]})"), "null");
  EXPECT_EQ(ok("load_recents"), "[]");
}

}  // namespace
