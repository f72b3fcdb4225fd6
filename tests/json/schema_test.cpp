// The JSON Schema of a type matches what the codec writes for it: same keys in the same order,
// nullable where the codec writes null, integer ranges of the field's type, one definition per
// record (a record that holds itself included).
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "json/codec.hpp"
#include "json/schema.hpp"

using namespace corvane::json;

namespace {

// `Leaf` is registered under the same unqualified name as `other::Leaf`, which the death test
// relies on.
struct Leaf {
  Uuid id;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  bool operator==(const Leaf&) const = default;
};
CORVANE_JSON_RECORD(Leaf, (id, port, note))

struct Tree {
  std::string name;
  std::vector<Tree> children;
  std::vector<Leaf> leaves;
  std::optional<UtcTime> seen;
  boost::json::value extra;
  double weight = 0;
};
// `Tree` holds itself through `children`, and this checks that the schema defines a self-holding
// record once. `CORVANE_JSON_DEFAULTS` is what adds `"x-defaults": true` to its definition.
CORVANE_JSON_RECORD(Tree, (name, children, leaves, seen, extra, weight))
CORVANE_JSON_DEFAULTS(Tree)

namespace other {
struct Leaf {
  int x = 0;
};
CORVANE_JSON_RECORD(Leaf, (x))
}  // namespace other

// `boost::json::object` keeps insertion order, so this returns keys in written order, and equal
// vectors mean equal key order.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

}  // namespace

// The array's items refer to `Tree` by `$ref` instead of inlining it. The definitions appear in
// the order first reached: `Tree`, then `Leaf` through its `leaves` field.
TEST(Schema, RecordsMatchTheWrittenFormAndAreDefinedOnce) {
  SchemaDefs defs;
  EXPECT_EQ(boost::json::serialize(schema_of<std::vector<Tree>>(defs)),
            R"({"type":"array","items":{"$ref":"#/$defs/Tree"}})");
  ASSERT_EQ(keys_of(defs.all()), (std::vector<std::string>{"Tree", "Leaf"}));

  // One child and one leaf are added, so the written form has a sample `Leaf` object whose keys
  // can be compared.
  Tree t;
  t.children.push_back(Tree{});
  t.leaves.push_back(Leaf{});
  const auto written = to_value(t).as_object();
  const auto& tree = defs.all().at("Tree").as_object();
  EXPECT_EQ(keys_of(tree.at("properties").as_object()), keys_of(written));
  // Every field is listed as required, including the optional `seen` and the defaulted ones,
  // because the writer always emits every key.
  EXPECT_EQ(boost::json::serialize(tree.at("required")), R"(["name","children","leaves","seen","extra","weight"])");
  EXPECT_EQ(tree.at("x-defaults"), true);
  const auto& leaf = defs.all().at("Leaf").as_object();
  EXPECT_EQ(keys_of(leaf.at("properties").as_object()), keys_of(written.at("leaves").as_array()[0].as_object()));
  EXPECT_FALSE(leaf.contains("x-defaults"));

  const auto& props = tree.at("properties").as_object();
  EXPECT_EQ(boost::json::serialize(props.at("children")), R"({"type":"array","items":{"$ref":"#/$defs/Tree"}})");
  EXPECT_EQ(boost::json::serialize(props.at("seen")),
            R"({"anyOf":[{"type":"string","format":"date-time"},{"type":"null"}]})");
  // A `boost::json::value` field may hold any JSON, so its schema is the empty object, which
  // accepts anything.
  EXPECT_EQ(boost::json::serialize(props.at("extra")), "{}");
  EXPECT_EQ(boost::json::serialize(props.at("weight")), R"({"type":"number"})");
  const auto& lp = leaf.at("properties").as_object();
  EXPECT_EQ(boost::json::serialize(lp.at("id")), R"({"type":"string","format":"uuid"})");
  EXPECT_EQ(boost::json::serialize(lp.at("port")), R"({"type":"integer","minimum":0,"maximum":65535})");
  // The codec writes an empty optional as null, so the schema admits null.
  EXPECT_TRUE(written.at("seen").is_null());
  EXPECT_EQ(boost::json::serialize(lp.at("note")), R"({"anyOf":[{"type":"string"},{"type":"null"}]})");
}

TEST(Schema, ScalarsAndSignedRanges) {
  SchemaDefs defs;
  EXPECT_EQ(boost::json::serialize(schema_of<std::nullptr_t>(defs)), R"({"type":"null"})");
  EXPECT_EQ(boost::json::serialize(schema_of<bool>(defs)), R"({"type":"boolean"})");
  EXPECT_EQ(boost::json::serialize(schema_of<std::int32_t>(defs)),
            R"({"type":"integer","minimum":-2147483648,"maximum":2147483647})");
  // Scalars are described inline and add no definitions.
  EXPECT_TRUE(defs.all().empty());
}

// After `Leaf` is defined, describing `other::Leaf` under the same name must abort with this
// message, not overwrite the first definition.
TEST(SchemaDeathTest, TwoTypesOfOneNameAreRefused) {
  EXPECT_DEATH(
      {
        SchemaDefs defs;
        schema_of<Leaf>(defs);
        schema_of<other::Leaf>(defs);
      },
      "two types describe themselves as `Leaf`");
}
