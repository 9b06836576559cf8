/*
 * Checks that a Value answers only for the kind it holds: each typed reader is compared with the
 * variant alternative in storage, and the keyed lookups give null for a wrong shape, a wrong kind
 * or an absent key.
 */
#include <gtest/gtest.h>

#include "platform/value.h"

namespace pelmar::platform {
namespace {

TEST(Value, TypedReadersNeverConvertBetweenKinds) {
  // The number seven appears as integer, Float and string, so a reader that converted between them
  // would answer for a neighbour and fail.
  const Value values[] = {Value(),
                          Value(true),
                          Value(7),
                          Value(Float{7.0}),
                          Value("7"),
                          Value(ValueList{Value(7)}),
                          Value(ValueMap{{"k", Value(7)}})};
  for (const Value& value : values) {
    SCOPED_TRACE(describe(value));
    const auto& storage = value.storage();
    EXPECT_EQ(value.isNull(), std::holds_alternative<std::nullptr_t>(storage));
    EXPECT_EQ(value.asBool().has_value(), std::holds_alternative<bool>(storage));
    EXPECT_EQ(value.asInt().has_value(), std::holds_alternative<std::int64_t>(storage));
    EXPECT_EQ(value.asFloat().has_value(), std::holds_alternative<Float>(storage));
    EXPECT_EQ(value.asString() != nullptr, std::holds_alternative<std::string>(storage));
    EXPECT_EQ(value.asList() != nullptr, std::holds_alternative<ValueList>(storage));
    EXPECT_EQ(value.asMap() != nullptr, std::holds_alternative<ValueMap>(storage));
  }
}

TEST(Value, DictionaryLookupsAnswerOnlyForTheRightShape) {
  const Value arguments = ValueMap{{"binaryPath", "/a/core"}, {"port", 8080}};
  ASSERT_NE(arguments.stringAt("binaryPath"), nullptr);
  EXPECT_EQ(*arguments.stringAt("binaryPath"), "/a/core");
  EXPECT_EQ(arguments.stringAt("port"), nullptr);
  EXPECT_EQ(arguments.stringAt("missing"), nullptr);
  // The list holds the very text looked up, yet an element is not a key.
  EXPECT_EQ(Value(ValueList{Value("binaryPath")}).stringAt("binaryPath"), nullptr);
  EXPECT_EQ(Value().find("binaryPath"), nullptr);
  EXPECT_EQ(arguments.find("port")->asInt(), 8080);
  // The lowest 64-bit integer must come back exactly, which a detour through a narrower integer
  // would spoil.
  EXPECT_EQ(Value(std::int64_t{INT64_MIN}).asInt(), INT64_MIN);
}

}  // namespace
}  // namespace pelmar::platform
