// The record writers next to the whole of Boost.JSON: with <boost/json.hpp> included,
// boost::json::serialize is visible by argument-dependent lookup for every boost::json::value,
// and the writers must still compile and pick ours (which keeps our number and escape forms).
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace {
struct Entry {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::vector<double> weights;
};
CORVANE_JSON_RECORD(Entry, (id, name, weights))
}  // namespace

TEST(CodecWithBoostJson, WritersUseOwnForms) {
  const Entry e{7, "a/\u00e9", {48.0, 0.1}};
  // Our writer keeps "48.0" and leaves the solidus and non-ASCII text as they are.
  EXPECT_EQ(corvane::json::to_json(e), R"({"id":7,"name":"a/é","weights":[48.0,0.1]})");
  EXPECT_EQ(corvane::json::to_json_pretty(Entry{}), "{\n  \"id\": 0,\n  \"name\": null,\n  \"weights\": []\n}");

  auto back = corvane::json::read<Entry>(corvane::json::to_json(e));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, e.name);
  EXPECT_EQ(back->weights, e.weights);
  // Boost's own reader agrees on the text.
  EXPECT_EQ(boost::json::parse(corvane::json::to_json(e)).at("weights").as_array().size(), 2u);
}
