/*
 * Exercises commands::Dispatcher, which registers commands by name with typed argument keys. It
 * dispatches only exact names, decodes arguments from a JSON object before a body runs, and
 * replies with the body's JSON result or an error string. The Fixture registers four commands on
 * its own io_context, and a RecordingHandle captures the events the bodies emit. call() dispatches
 * once, then runs the loop until the reply callback has fired. The contract generated from the
 * registrations is checked against exact JSON text.
 */
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "runtime/runtime.hpp"

using namespace corvane;
using commands::Managed;
using commands::Task;

namespace {

// Keeps each emitted event as its name plus serialized payload, so tests can compare the exact
// JSON text.
struct RecordingHandle : commands::AppHandle {
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view e, boost::json::value p) override {
    events.emplace_back(std::string(e), boost::json::serialize(p));
  }
};

// Only app_handle is set, because the bodies registered here use nothing else from Managed.
Managed managed_with(std::shared_ptr<commands::AppHandle> handle) {
  Managed m;
  m.app_handle = std::move(handle);
  return m;
}

// A dispatcher over its own io_context with a few commands shaped like the real ones.
struct Fixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
  // Members initialise in declaration order, so io and handle already exist when the dispatcher is
  // built from them.
  commands::Dispatcher d{managed_with(handle), io.get_executor()};
  int body_runs = 0;
  // Hold the arguments the connect body last received.
  std::optional<json::Uuid> seen_entry, seen_exit;

  Fixture() {
    // The template arguments give the argument types, in the same order as the keys that follow.
    d.add<std::optional<json::Uuid>, std::optional<json::Uuid>>(
        "connect", {"entryServerId", "exitServerId"},
        [this](const Managed& m, std::optional<json::Uuid> entry, std::optional<json::Uuid> exit) -> Task<void> {
          ++body_runs;
          seen_entry = entry;
          seen_exit = exit;
          commands::emit_connection_state(*m.app_handle, state::ConnectionState::connecting());
          // The body emits an event and then fails, so one call yields both an event and an error
          // reply.
          co_return std::unexpected(errors::AppError::network("Missing endpoint in response"));
        });
    d.add<std::uint16_t, bool>("toggle_channel_enabled", {"channelId", "enabled"},
                               [this](const Managed&, std::uint16_t, bool) -> Task<void> {
                                 ++body_runs;
                                 co_return std::expected<void, errors::AppError>{};
                               });
    d.add<std::vector<json::Uuid>>("save_favorites", {"serverIds"},
                                   [this](const Managed&, std::vector<json::Uuid> ids) -> Task<std::vector<json::Uuid>> {
                                     ++body_runs;
                                     co_return ids;
                                   });
    d.add<>("explode", {}, [](const Managed&) -> Task<int> {
      // The co_return makes this lambda a coroutine, so the throw happens inside the task rather
      // than at registration.
      throw std::runtime_error("boom");
      co_return 1;
    });
  }

  // Dispatches one call and runs the loop until it has replied.
  std::optional<commands::Reply> call(const std::string& name, std::string_view args_json) {
    auto args = json::parse_strict(args_json);
    EXPECT_TRUE(args.has_value());
    std::optional<commands::Reply> reply;
    // dispatch returns false for an unknown name and the callback never runs, so no loop is run
    // and call returns nullopt.
    if (!d.dispatch({name, *args, [&](commands::Reply r) { reply = std::move(r); }})) return std::nullopt;
    // Once run() has used up its work the io_context counts as stopped, and later run() calls
    // return at once unless it is restarted.
    io.restart();
    io.run();
    EXPECT_TRUE(reply.has_value()) << name;
    return reply;
  }
};

TEST_F(Fixture, UnknownNamesAreNotHandled) {
  // Names are matched exactly. A different case, a surrounding space, or an empty name is unknown.
  for (const char* name : {"Connect", "connect ", " connect", "CONNECT", ""}) {
    EXPECT_FALSE(call(name, "{}").has_value()) << "'" << name << "'";
  }
  EXPECT_EQ(body_runs, 0);
}

TEST_F(Fixture, OptionalServerIdsAbsentNullOrMisnamedMeanNone) {
  for (const char* args : {"{}", R"({"entryServerId":null,"exitServerId":null})",
                           R"({"entry_server_id":"6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a001","exit_server_id":"x"})"}) {
    // Starts from a value instead of none, so the check below fails unless the body received none.
    seen_entry = json::Uuid{};
    auto r = call("connect", args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(seen_entry.has_value()) << args;
    EXPECT_FALSE(seen_exit.has_value()) << args;
  }
  EXPECT_EQ(body_runs, 3);
}

TEST_F(Fixture, ReadsUuidArgumentsAndRepliesWithTheErrorMessage) {
  // An uppercase UUID is accepted and reads back in lowercase.
  auto r = call("connect", R"({"entryServerId":"6F1C7A2E-8A55-4D0F-9A57-0E1BB1F0A001"})");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  // The error reply is a JSON string holding the AppError's message together with its category
  // prefix.
  EXPECT_EQ(r->error(), boost::json::value("Network error: Missing endpoint in response"));
  ASSERT_TRUE(seen_entry);
  EXPECT_EQ(seen_entry->to_string(), "6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a001");
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].first, "connection-state-changed");
  EXPECT_EQ(handle->events[0].second, "\"connecting\"");
}

TEST_F(Fixture, ArgumentErrorsRejectBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // The cases cover a missing required key, a wrong JSON type, a value outside uint16 (65536 and
  // -1), a fractional number, and a numeric string. Each error text must name the offending key.
  const Case cases[] = {
      {"connect", R"({"entryServerId":"abc"})", "entryServerId"},
      {"connect", R"({"entryServerId":5})", "entryServerId"},
      {"connect", R"({"exitServerId":true})", "exitServerId"},
      {"toggle_channel_enabled", R"({"enabled":true})", "channelId"},
      {"toggle_channel_enabled", R"({"channelId":1})", "enabled"},
      {"toggle_channel_enabled", R"({"channelId":65536,"enabled":true})", "channelId"},
      {"toggle_channel_enabled", R"({"channelId":-1,"enabled":true})", "channelId"},
      {"toggle_channel_enabled", R"({"channelId":"1","enabled":true})", "channelId"},
      {"toggle_channel_enabled", R"({"channelId":1.5,"enabled":true})", "channelId"},
      {"toggle_channel_enabled", R"({"channelId":1,"enabled":"yes"})", "enabled"},
      {"save_favorites", R"({"serverIds":["not-a-uuid"]})", "serverIds"},
      {"save_favorites", R"({"serverIds":"6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a001"})", "serverIds"},
      {"save_favorites", R"({})", "serverIds"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r) << c.args;
    ASSERT_FALSE(r->has_value()) << c.args;
    ASSERT_TRUE(r->error().is_string());
    EXPECT_NE(std::string(r->error().as_string()).find(c.key), std::string::npos) << r->error();
  }
  // No body run and no event show that decoding finished before any body started.
  EXPECT_EQ(body_runs, 0);
  EXPECT_TRUE(handle->events.empty());
}

TEST_F(Fixture, RepliesNullForNoResultAndTheJsonFormOtherwise) {
  // The unknown key "extra" is ignored, and a void result is answered with null.
  auto r = call("toggle_channel_enabled", R"({"channelId":65535,"enabled":false,"extra":1})");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->is_null());

  r = call("save_favorites", R"({"serverIds":["6F1C7A2E-8A55-4D0F-9A57-0E1BB1F0A001"]})");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(boost::json::serialize(**r), R"(["6f1c7a2e-8a55-4d0f-9a57-0e1bb1f0a001"])");
}

TEST_F(Fixture, AThrowingBodyStillAnswersThePage) {
  std::atomic<int> panics{0};
  // The hook is global, so it is cleared at the end. The throwing body must be reported exactly
  // once and still answered with an error.
  runtime::set_panic_hook([&](std::string_view, std::string_view) { ++panics; });
  auto r = call("explode", "{}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(panics.load(), 1);
  runtime::set_panic_hook(nullptr);
}

// The page's contract is read off the registrations: keys in the body's order, optional keys
// marked, the reply's schema from the body's result type (null for none).
TEST_F(Fixture, ContractFollowsTheRegistrations) {
  json::SchemaDefs defs;
  const auto contract = d.contract(defs);
  std::vector<std::string> names;
  for (const auto& kv : contract) names.emplace_back(kv.key());
  // Commands are listed in name order, not in the order they were added.
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "explode", "save_favorites", "toggle_channel_enabled"}));
  // An optional Uuid becomes "uuid string or null" and is marked as not required. A void body's
  // reply schema is null.
  EXPECT_EQ(boost::json::serialize(contract.at("connect")),
            R"({"args":{"entryServerId":{"schema":{"anyOf":[{"type":"string","format":"uuid"},{"type":"null"}]},"required":false},)"
            R"("exitServerId":{"schema":{"anyOf":[{"type":"string","format":"uuid"},{"type":"null"}]},"required":false}},)"
            R"("reply":{"type":"null"}})");
  EXPECT_EQ(boost::json::serialize(contract.at("toggle_channel_enabled").at("args")),
            R"({"channelId":{"schema":{"type":"integer","minimum":0,"maximum":65535},"required":true},)"
            R"("enabled":{"schema":{"type":"boolean"},"required":true}})");
  EXPECT_EQ(boost::json::serialize(contract.at("save_favorites").at("reply")),
            R"({"type":"array","items":{"type":"string","format":"uuid"}})");
  // An int result is described by the full 32-bit signed range.
  EXPECT_EQ(boost::json::serialize(contract.at("explode")), R"({"args":{},"reply":{"type":"integer","minimum":-2147483648,"maximum":2147483647}})");
}

TEST(Events, ConnectionStateForms) {
  RecordingHandle h;
  commands::emit_connection_state(h, state::ConnectionState::disconnected());
  commands::emit_connection_state(h, state::ConnectionState::error("Not connected"));
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].second, "\"disconnected\"");
  // A state without data serializes as a bare string, and an error state as an object that carries
  // its message.
  EXPECT_EQ(h.events[1].second, R"({"error":{"message":"Not connected"}})");
}

}  // namespace
