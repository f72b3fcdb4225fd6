// Records of servers, plans, subscriptions and connections: their JSON forms and the strict
// reading rules, including the cases where a lenient reader would accept bad data.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "json/codec.hpp"
#include "state/records.hpp"

using namespace corvane;
using namespace corvane::state;

namespace {

// A complete server record with all thirteen fields the reader requires. The tests copy it and
// change one key at a time.
const char* kServer = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","hostname":"fra-1.relay",
  "region":"eu-central","city":"Frankfurt","country_code":"DE","public_ip":"203.0.113.7",
  "wireguard_port":51820,"quic_port":443,"current_clients":12,"max_clients":250,
  "status":"online","latitude":50.11,"longitude":8.68})";

// Parses kServer afresh on each call, so every case starts from an unmodified object.
boost::json::object server_object() { return boost::json::parse(kServer).as_object(); }

// Serializes and reads back from text, so each case goes through the strict text reader with its
// duplicate-key and number-form checks.
corvane::Result<RelayServer> read_server(const boost::json::object& o) {
  return json::read<RelayServer>(json::serialize(o));
}

}  // namespace

TEST(RelayServerJson, ReadsAndWritesBackExactlyTheThirteenKeysInOrder) {
  auto o = server_object();
  o["load"] = 0.5;  // unknown keys are skipped
  auto s = read_server(o);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->city, "Frankfurt");
  // The written form follows the declared key order and leaves out the unknown load key that was
  // read past.
  EXPECT_EQ(json::to_json(*s),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","hostname":"fra-1.relay",)"
            R"("region":"eu-central","city":"Frankfurt","country_code":"DE",)"
            R"("public_ip":"203.0.113.7","wireguard_port":51820,"quic_port":443,)"
            R"("current_clients":12,"max_clients":250,"status":"online","latitude":50.11,)"
            R"("longitude":8.68})");
}

TEST(RelayServerJson, FieldValueRules) {
  struct Case {
    const char* key;
    boost::json::value value;
    const char* error;  // nullptr: reads
  };
  // wireguard_port reads as a signed 32-bit integer: -2147483648 and 2147483647 pass, one past
  // either end fails, and so do floats and strings. latitude is a double and accepts integers and
  // 1e300. hostname accepts an empty string but not null. id must be a string that parses as a
  // UUID.
  const Case cases[] = {
      {"wireguard_port", 51820, nullptr},
      {"wireguard_port", -1, nullptr},
      {"wireguard_port", -2147483648LL, nullptr},
      {"wireguard_port", 2147483647, nullptr},
      {"wireguard_port", 2147483648LL, "invalid value: integer `2147483648`, expected i32"},
      {"wireguard_port", -2147483649LL, "invalid value: integer `-2147483649`, expected i32"},
      {"wireguard_port", 18446744073709551615ULL,
       "invalid value: integer `18446744073709551615`, expected i32"},
      {"wireguard_port", 51820.5, "invalid type: floating point `51820.5`, expected i32"},
      {"wireguard_port", "51820", "invalid type: string \"51820\", expected i32"},
      {"latitude", 48, nullptr},
      {"latitude", 1e300, nullptr},
      {"latitude", "48", "invalid type: string \"48\", expected f64"},
      {"hostname", nullptr, "invalid type: null, expected a string"},
      {"hostname", "", nullptr},
      {"status", true, "invalid type: boolean `true`, expected a string"},
      {"id", "not-a-uuid", "UUID parsing failed"},
      {"id", 5, "invalid type: integer `5`, expected a UUID string"},
  };
  for (const auto& c : cases) {
    auto o = server_object();
    o[c.key] = c.value;
    auto r = read_server(o);
    if (!c.error) {
      // gtest evaluates the streamed message only when the expectation fails, so r.error() is
      // reached only for a failed read.
      EXPECT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.key << "=" << c.value;
      // Only the prefix is compared, so the reader may add more context after the expected text.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
  // Exponent forms are not integers either.
  std::string text = kServer;
  // 5182e1 equals 51820 in value, but its exponent form makes it a floating point number. The
  // error shows it as 51820.0.
  text.replace(text.find("51820"), 5, "5182e1");
  auto r = json::read<RelayServer>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: floating point `51820.0`, expected i32");

  auto neg = server_object();
  neg["wireguard_port"] = -1;
  // A negative port that was accepted is written back unchanged, with no clamping.
  EXPECT_NE(json::to_json(*read_server(neg)).find(R"("wireguard_port":-1,)"), std::string::npos);
  auto lat = server_object();
  lat["latitude"] = 48;
  // An integer read into a double field becomes 48.0.
  EXPECT_EQ(read_server(lat)->latitude, 48.0);
}

TEST(RelayServerJson, MissingAndDuplicateFields) {
  auto o = server_object();
  o.erase("latitude");
  EXPECT_EQ(read_server(o).error().message(), "missing field `latitude`");

  // Equal values still count as a repetition; a repeated unknown key does not matter.
  std::string text = kServer;
  // Inserting before the closing brace appends a second hostname with the same value. The
  // repetition alone is rejected, even though the value is equal.
  text.insert(text.size() - 1, R"(,"hostname":"fra-1.relay")");
  EXPECT_EQ(json::read<RelayServer>(text).error().message(), "duplicate field `hostname`");
  std::string unknown_twice = kServer;
  // A repeated unknown key is skipped both times and never checked for duplicates.
  unknown_twice.insert(unknown_twice.size() - 1, R"(,"load":1,"load":2)");
  EXPECT_TRUE(json::read<RelayServer>(unknown_twice));

  // A list of servers fails as a whole when one element is bad.
  auto r = json::read<std::vector<RelayServer>>(std::string("[") + kServer + ",{}]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing field `id`");
}

TEST(UuidForms, AcceptedFormsReadAndWriteLowercaseHyphenated) {
  const char* canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Accepted forms are hyphenated in either case, 32 bare hex digits, braced hyphenated, and a
  // lowercase urn:uuid prefix. Each of them writes back as the lowercase hyphenated form.
  const char* good[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",     "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (auto text : good) {
    auto u = json::Uuid::parse(text);
    ASSERT_TRUE(u) << text << ": " << u.error().message();
    EXPECT_EQ(u->to_string(), canonical) << text;
  }
  // The brace and URN forms are accepted only around the hyphenated layout; their 32-digit
  // versions are rejected. An uppercase URN prefix and a non-hex final character are rejected too.
  const char* bad[] = {
      "",
      "0f8fad5b-d9cb-469f-a165-70867728950",     // short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",   // long
      "0f8fad5bd9cb-469f-a165-70867728950e-",    // hyphens in the wrong places
      "g f8fad5b-d9cb-469f-a165-70867728950e",   // not hex
      "{0f8fad5b-d9cb-469f-a165-70867728950e",   // unbalanced brace
      "(0f8fad5b-d9cb-469f-a165-70867728950e)",  // wrong brackets
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5bd9cb469fa16570867728950e}",
      "0f8fad5b-d9cb-469f-a165-70867728950+",
  };
  for (auto text : bad) EXPECT_FALSE(json::Uuid::parse(text)) << text;
}

TEST(UuidForms, NewV4IsRandomVersion4) {
  auto a = json::Uuid::new_v4(), b = json::Uuid::new_v4();
  // Two fresh values that differ show only that generation is not constant.
  EXPECT_NE(a, b);
  auto s = a.to_string();
  EXPECT_EQ(s.size(), 36u);
  // In the 36-character text, position 14 holds the version digit. Position 19 holds the variant,
  // which must be one of 8, 9, a or b.
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
}

TEST(PlanJson, OptionalAndFreeFormFields) {
  std::string base = R"({"id":"11111111-2222-3333-4444-555555555555","name":"Pro","slug":"pro",)"
                     R"("price_monthly":9.99,"price_yearly":99,"max_devices":5,"server_access":"all")";
  auto plan = json::read<Plan>(base + R"(,"features":["a","b"]})");
  ASSERT_TRUE(plan) << plan.error().message();
  // A missing description or bandwidth_limit_gb reads as empty and is written back as null.
  // price_yearly, read from the integer 99, is written as 99.0.
  EXPECT_FALSE(plan->description);
  EXPECT_FALSE(plan->bandwidth_limit_gb);
  EXPECT_EQ(json::to_json(*plan),
            R"({"id":"11111111-2222-3333-4444-555555555555","name":"Pro","slug":"pro",)"
            R"("description":null,"price_monthly":9.99,"price_yearly":99.0,"features":["a","b"],)"
            R"("max_devices":5,"bandwidth_limit_gb":null,"server_access":"all"})");

  // features may be null and stays null when written. A missing features key, by contrast, fails
  // the read.
  auto null_features = json::read<Plan>(base + R"(,"features":null,"bandwidth_limit_gb":null})");
  ASSERT_TRUE(null_features) << null_features.error().message();
  EXPECT_NE(json::to_json(*null_features).find(R"("features":null)"), std::string::npos);

  EXPECT_EQ(json::read<Plan>(base + "}").error().message(), "missing field `features`");
  EXPECT_EQ(json::read<Plan>(base + R"(,"features":[],"name":"Pro"})").error().message(), "duplicate field `name`");

  // features is free-form JSON: nested objects, mixed arrays and nulls are kept exactly as they
  // came.
  auto limited = json::read<Plan>(base + R"(,"features":{"x":{"y":[1,2.5,null]}},"bandwidth_limit_gb":100,"description":"d"})");
  ASSERT_TRUE(limited) << limited.error().message();
  EXPECT_EQ(limited->bandwidth_limit_gb, 100);
  EXPECT_EQ(json::serialize(limited->features), R"({"x":{"y":[1,2.5,null]}})");

  // The same rules apply to a plan embedded in an already parsed reply.
  auto embedded = boost::json::parse(base + R"(,"features":[]})");
  // read_value applies the same strict rules to a value that is already parsed, without going back
  // through text.
  auto from_value = json::read_value<Plan>(embedded);
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(from_value->slug, "pro");
}

TEST(SubscriptionJson, WrittenWithNestedPlanAndNullPeriodEnd) {
  Subscription s;
  s.plan.name = "Free";
  s.plan.features = boost::json::array{"x"};
  s.status = "active";
  s.billing_interval = "monthly";
  // A default Subscription writes nil UUIDs, zero prices as 0.0, null for unset optional fields,
  // and the plan nested in full.
  EXPECT_EQ(json::to_json(s),
            R"({"id":"00000000-0000-0000-0000-000000000000","plan":{"id":"00000000-0000-0000-0000-000000000000",)"
            R"("name":"Free","slug":"","description":null,"price_monthly":0.0,"price_yearly":0.0,)"
            R"("features":["x"],"max_devices":0,"bandwidth_limit_gb":null,"server_access":""},)"
            R"("status":"active","billing_interval":"monthly","current_period_end":null,)"
            R"("cancel_at_period_end":false})");
}

TEST(ConnectionJson, StatesInfoSummaryAndStats) {
  // Plain states are written as bare strings. The error state is written as an object wrapping its
  // message, and an empty message is kept.
  EXPECT_EQ(json::to_json(ConnectionState::disconnected()), R"("disconnected")");
  EXPECT_EQ(json::to_json(ConnectionState::connecting()), R"("connecting")");
  EXPECT_EQ(json::to_json(ConnectionState::connected()), R"("connected")");
  EXPECT_EQ(json::to_json(ConnectionState::disconnecting()), R"("disconnecting")");
  EXPECT_EQ(json::to_json(ConnectionState::reconnecting()), R"("reconnecting")");
  EXPECT_EQ(json::to_json(ConnectionState::error("Session expired")),
            R"({"error":{"message":"Session expired"}})");
  EXPECT_EQ(json::to_json(ConnectionState::error("")), R"({"error":{"message":""}})");
  auto back = json::read<ConnectionState>(R"({"error":{"message":"x"}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ConnectionState::error("x"));

  ConnectionInfo info;
  // An uppercase UUID is accepted and written back in lowercase.
  info.session_id = *json::Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  info.assigned_ip = "10.8.0.2";
  info.server_public_key = "pk=";
  info.endpoint = "203.0.113.7:51820";
  info.entry_server.hostname = "a";
  info.dns = {"1.1.1.1", "8.8.8.8"};
  // entry_server and exit_server are written in a short five-key form, not as the full
  // thirteen-key server record. relay_path and a missing bonding token are written as empty and
  // null.
  EXPECT_EQ(json::to_json(info),
            R"({"session_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","assigned_ip":"10.8.0.2",)"
            R"("server_public_key":"pk=","endpoint":"203.0.113.7:51820",)"
            R"("entry_server":{"id":"00000000-0000-0000-0000-000000000000","hostname":"a","city":"","region":"","country_code":""},)"
            R"("exit_server":{"id":"00000000-0000-0000-0000-000000000000","hostname":"","city":"","region":"","country_code":""},)"
            R"("relay_path":[],"dns":["1.1.1.1","8.8.8.8"],"bonding_enabled":false,"bonding_session_token":null})");

  ConnectionStats stats;
  // The largest 64-bit unsigned count is written digit for digit, not as a double.
  stats.bytes_tx = 18446744073709551615ULL;
  EXPECT_EQ(json::to_json(stats),
            R"({"bytes_tx":18446744073709551615,"bytes_rx":0,"duration_secs":0,"connected_since":null})");
  using namespace std::chrono;
  // connected_since is written as UTC text with milliseconds and a trailing Z.
  stats.connected_since = sys_days{year{2025} / 3 / 7} + 9h + 5min + 2s + 250ms;
  EXPECT_NE(json::to_json(stats).find(R"("connected_since":"2025-03-07T09:05:02.250Z")"), std::string::npos);
}

TEST(RecordsWrite, TextEscapingAndNumbers) {
  UserProfile u;
  // Only the quote, backslash, newline and the control character 0x01 are escaped. Slash,
  // non-ASCII text and DEL pass through as raw bytes.
  u.email = "a\"b\\c\n\x01/é\x7f";
  EXPECT_EQ(json::to_json(u),
            "{\"id\":\"00000000-0000-0000-0000-000000000000\",\"email\":\"a\\\"b\\\\c\\n\\u0001/é\x7f\"}");
  RelayServer s;
  // NaN and infinity have no JSON form and are written as null.
  s.latitude = std::numeric_limits<double>::quiet_NaN();
  s.longitude = -std::numeric_limits<double>::infinity();
  auto text = json::to_json(s);
  EXPECT_NE(text.find(R"("latitude":null,"longitude":null)"), std::string::npos) << text;
  // Doubles read back exactly.
  for (double d : {0.1, 1.0 / 3, 1e21, 1.5e-7, 123456789012345680.0, -0.0, 5e-324, 1.7976931348623157e308}) {
    auto r = json::read_node<double>(*json::parse_strict(json::format_double(d)));
    ASSERT_TRUE(r) << json::format_double(d);
    EXPECT_EQ(*r, d) << json::format_double(d);
  }
  // Whole values keep a .0 suffix. Very large and very small values use an exponent with no plus
  // sign and no leading zeros.
  EXPECT_EQ(json::format_double(48), "48.0");
  EXPECT_EQ(json::format_double(1e21), "1e21");
  EXPECT_EQ(json::format_double(1.5e-7), "1.5e-7");
  EXPECT_EQ(json::format_double(0.001), "0.001");
  // format_float gives the shortest text for the float itself. widen_float makes a double that
  // prints as 0.1, not the float's binary value carried over into a double.
  EXPECT_EQ(json::format_float(0.1f), "0.1");
  EXPECT_EQ(json::serialize(boost::json::value(json::widen_float(0.1f))), "0.1");
}
