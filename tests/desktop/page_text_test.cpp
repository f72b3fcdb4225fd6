// What the page receives is JSON its bridge can read, whatever numbers a record holds.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>
#include <string>
#include <vector>

#include "desktop/page_text.hpp"
#include "json/codec.hpp"
#include "json/strict.hpp"
#include "state/records.hpp"

using namespace corvane;

namespace {

// A server list as the backend may send it: numbers out of a double's range read as infinity.
boost::json::value servers_with_numbers_out_of_range() {
  // Reading this record depends on the strict reader accepting 1e400 and -1e400 for latitude and
  // longitude.
  const std::string text = R"({"id":"6f1c2a4e-1b7d-4c5e-9a3b-2d8e7f6a5b4c","hostname":"a","region":"eu","city":"c",)"
                           R"("country_code":"DE","public_ip":"127.0.0.1","wireguard_port":51820,"quic_port":0,)"
                           R"("current_clients":1,"max_clients":10,"status":"online","latitude":1e400,)"
                           R"("longitude":-1e400})";
  auto server = json::read<state::RelayServer>(text);
  // This is EXPECT rather than ASSERT because the helper returns a value. If reading fails, the
  // list comes back empty.
  EXPECT_TRUE(server) << server.error().message();
  boost::json::array list;
  if (server) list.push_back(json::to_value(*server));
  return list;
}

// Returns the value stored under key in an object node, or nullptr when the node is not an object
// or has no such key. If a key repeats, the first match wins.
const json::Node* member(const json::Node& n, std::string_view key) {
  if (!n.object()) return nullptr;
  for (const auto& m : *n.object())
    if (m.key == key) return &m.value;
  return nullptr;
}

TEST(PageText, RepliesWithNonFiniteNumbersAreJsonWithNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    boost::json::value value;
  };
  const std::vector<Case> cases = {
      {"infinity", boost::json::value(inf)},
      {"minus infinity in an array", boost::json::array{1, -inf}},
      {"not a number in an object", boost::json::object{{"price_monthly", nan}}},
      {"a server list read from the backend", servers_with_numbers_out_of_range()},
  };
  for (const auto& c : cases) {
    // Each value is rendered both as a success reply and as an error reply. Each text must contain
    // no Infinity or NaN token, must parse as strict JSON, and must hold its value under "ok" or
    // "err".
    for (bool ok : {true, false}) {
      const std::string text = desktop::reply_text(ok, c.value);
      SCOPED_TRACE(std::string(c.name) + ": " + text);
      EXPECT_EQ(text.find("Infinity"), std::string::npos);
      EXPECT_EQ(text.find("NaN"), std::string::npos);
      auto parsed = json::parse_strict(text);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_NE(member(*parsed, ok ? "ok" : "err"), nullptr);
    }
  }

  // The server case is checked in detail: the out-of-range coordinates become null, while ordinary
  // fields such as hostname keep their values.
  auto parsed = json::parse_strict(desktop::reply_text(true, servers_with_numbers_out_of_range()));
  ASSERT_TRUE(parsed);
  const json::Node* list = member(*parsed, "ok");
  ASSERT_TRUE(list && list->array() && list->array()->size() == 1);
  const json::Node& server = list->array()->front();
  ASSERT_NE(member(server, "latitude"), nullptr);
  EXPECT_TRUE(member(server, "latitude")->is_null());
  EXPECT_TRUE(member(server, "longitude")->is_null());
  ASSERT_NE(member(server, "hostname"), nullptr);
  EXPECT_EQ(*member(server, "hostname")->string(), "a");
}

TEST(PageText, AnEventCallCarriesItsNameAndAPayloadThatIsJson) {
  const std::string prefix = "window.__corvaneEmit&&window.__corvaneEmit(";
  // The event name ends in a double quote, so the check below also shows that the name is emitted
  // as a JSON string rather than pasted raw into the script.
  const std::string script = desktop::event_script(
      "update-download-progress\"", boost::json::object{{"downloaded_bytes", 1}, {"total_bytes", 0},
                                                        {"percent", std::numeric_limits<double>::infinity()}});
  ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
  ASSERT_TRUE(script.ends_with(");")) << script;
  // The arguments are a JSON array's members: read them as one.
  const std::string args = "[" + script.substr(prefix.size(), script.size() - prefix.size() - 2) + "]";
  auto parsed = json::parse_strict(args);
  ASSERT_TRUE(parsed) << args;
  ASSERT_TRUE(parsed->array() && parsed->array()->size() == 2);
  EXPECT_EQ(*(*parsed->array())[0].string(), "update-download-progress\"");
  const json::Node* percent = member((*parsed->array())[1], "percent");
  ASSERT_NE(percent, nullptr);
  // The infinite percent value arrives as null, as non-finite numbers do in replies.
  EXPECT_TRUE(percent->is_null());
}

}  // namespace
