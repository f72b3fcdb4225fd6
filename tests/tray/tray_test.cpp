/*
 * Checks the tray's fixed menu and its two event handlers against a recorder that implements both
 * the tray's actions and the application handle, logging each call it receives as a string. Each
 * case compares that log with exactly the calls an identifier or pointer event must produce, so an
 * unknown identifier or a plain click shows up as a non-empty log.
 */
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <vector>

#include "tray/tray.hpp"

using namespace corvane;

namespace {

// app() returns the recorder itself, so calls the handlers make through the application handle
// (emit, exit) land in the same log as show_main_window.
struct Recorder : tray::TrayActions, commands::AppHandle {
  std::vector<std::string> log;
  void show_main_window() override { log.push_back("show"); }
  commands::AppHandle& app() override { return *this; }
  void exit(int status) override { log.push_back("exit " + std::to_string(status)); }
  // The payload is serialized into the entry, so an event sent with no payload logs as "null".
  void emit(std::string_view e, boost::json::value p) override {
    log.push_back("emit " + std::string(e) + " " + boost::json::serialize(p));
  }
};

// The menu is a fixed table of four enabled items, checked by position; the tooltip starts in the
// disconnected state.
TEST(TrayMenu, ItemsInOrder) {
  ASSERT_EQ(tray::TRAY_MENU.size(), 4u);
  const char* ids[] = {"show", "connect", "disconnect", "quit"};
  const char* labels[] = {"Show Window", "Connect", "Disconnect", "Quit"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tray::TRAY_MENU[i].id, ids[i]);
    EXPECT_EQ(tray::TRAY_MENU[i].label, labels[i]);
    EXPECT_TRUE(tray::TRAY_MENU[i].enabled);
  }
  EXPECT_EQ(tray::TRAY_TOOLTIP, "Corvane - Disconnected");
}

// Only the exact identifiers act: a different case, an empty string, a trailing space or an
// unknown name must leave the log empty.
TEST(TrayMenu, HandlerActsOnTheFourIdentifiersOnly) {
  struct Case {
    const char* id;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"show", {"show"}},
      {"connect", {"emit tray-connect null"}},
      {"disconnect", {"emit tray-disconnect null"}},
      {"quit", {"exit 0"}},
      {"Quit", {}},
      {"", {}},
      {"show ", {}},
      {"main", {}},
  };
  // A fresh recorder per case keeps one case's calls out of the next case's log.
  for (const auto& c : cases) {
    Recorder r;
    tray::handle_menu_event(c.id, r);
    EXPECT_EQ(r.log, c.expect) << "'" << c.id << "'";
  }
  // Connect is offered and sent again whatever the state.
  Recorder r;
  tray::handle_menu_event("connect", r);
  tray::handle_menu_event("connect", r);
  EXPECT_EQ(r.log.size(), 2u);
}

TEST(TrayItem, OnlyADoubleClickShowsTheWindow) {
  using tray::PointerEvent;
  // Click, Enter, Move and Leave must all be ignored; only DoubleClick reaches show_main_window.
  for (auto e : {PointerEvent::Click, PointerEvent::Enter, PointerEvent::Move, PointerEvent::Leave}) {
    Recorder r;
    tray::handle_tray_event(e, r);
    EXPECT_TRUE(r.log.empty());
  }
  Recorder r;
  tray::handle_tray_event(PointerEvent::DoubleClick, r);
  EXPECT_EQ(r.log, std::vector<std::string>{"show"});
}

}  // namespace
