#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/channel.h"

namespace pelmar::testing {

inline std::string describeReply(const platform::ReplyValue& reply) {
  if (const auto* value = std::get_if<platform::Value>(&reply)) return describe(*value);
  if (const auto* error = std::get_if<platform::ChannelError>(&reply)) {
    return "error{" + error->code + ", " + error->message + ", " +
           (error->details ? "\"" + *error->details + "\"" : std::string("null")) + "}";
  }
  return "notImplemented";
}

inline ::testing::AssertionResult repliedValue(const platform::ReplyValue& reply,
                                               const platform::Value& expected) {
  const auto* value = std::get_if<platform::Value>(&reply);
  if (value != nullptr && *value == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "replied " << describeReply(reply) << ", expected " << describe(expected);
}

inline ::testing::AssertionResult repliedError(const platform::ReplyValue& reply,
                                               const platform::ChannelError& expected) {
  const auto* error = std::get_if<platform::ChannelError>(&reply);
  if (error != nullptr && *error == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "replied " << describeReply(reply) << ", expected "
                                       << describeReply(platform::ReplyValue(expected));
}

inline const platform::ChannelError* errorOf(const platform::ReplyValue& reply) {
  return std::get_if<platform::ChannelError>(&reply);
}

inline bool notImplemented(const platform::ReplyValue& reply) {
  return std::holds_alternative<platform::ChannelNotImplemented>(reply);
}

}  // namespace pelmar::testing
