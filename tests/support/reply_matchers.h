/*
 * Checks on a plugin's reply, which holds either a value, an error or the mark for an
 * unimplemented method. The matchers return an AssertionResult rather than a bool, so a failing
 * EXPECT_TRUE prints the actual reply, rendered by describeReply, beside the expected one.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/channel.h"

namespace pelmar::testing {

// Whatever is neither a value nor an error reads as notImplemented. Details are quoted, which
// keeps an error without details (null) apart from one whose details are the text "null".
inline std::string describeReply(const platform::ReplyValue& reply) {
  if (const auto* value = std::get_if<platform::Value>(&reply)) return describe(*value);
  if (const auto* error = std::get_if<platform::ChannelError>(&reply)) {
    return "error{" + error->code + ", " + error->message + ", " +
           (error->details ? "\"" + *error->details + "\"" : std::string("null")) + "}";
  }
  return "notImplemented";
}

// The kind of reply has to match too: get_if gives nullptr for an error, so an error never equals
// an expected value, not even an empty one.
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
  // Wrapping the expected error in a ReplyValue lets describeReply print both sides in the same
  // form.
  return ::testing::AssertionFailure() << "replied " << describeReply(reply) << ", expected "
                                       << describeReply(platform::ReplyValue(expected));
}

// An error with `code` and a message that holds `part` (any message but an empty one when
// `part` is empty).
inline ::testing::AssertionResult repliedErrorCode(const platform::ReplyValue& reply,
                                                   const std::string& code,
                                                   const std::string& part = {}) {
  const auto* error = std::get_if<platform::ChannelError>(&reply);
  // find() of an empty `part` succeeds at position 0, even in an empty message, hence the separate
  // test for emptiness. Details are not compared.
  if (error != nullptr && error->code == code && !error->message.empty() &&
      error->message.find(part) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "replied " << describeReply(reply) << ", expected "
                                       << code << " with a message holding \"" << part << "\"";
}

// The pointer leads into `reply` and is valid only as long as that lives; nullptr when the reply
// is no error.
inline const platform::ChannelError* errorOf(const platform::ReplyValue& reply) {
  return std::get_if<platform::ChannelError>(&reply);
}

inline bool notImplemented(const platform::ReplyValue& reply) {
  return std::holds_alternative<platform::ChannelNotImplemented>(reply);
}

}  // namespace pelmar::testing
