#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/channel.h"

namespace pelmar::wire {

// The frame that answers the call `id`: {"id", "result"}, {"id", "error": {code, message,
// details}} or {"id", "notImplemented": true}.
nlohmann::json replyFrame(const nlohmann::json& id, const platform::ReplyValue& reply);

// The reply a frame carries, when it is one: it has an "id" and exactly one of "result",
// "error" (with a string code and message) and "notImplemented".
std::optional<platform::ReplyValue> replyOfFrame(const nlohmann::json& frame);

// A call of the host's towards an interface, which carries no id.
nlohmann::json hostCallFrame(const std::string& channel, const std::string& method,
                             const platform::Value& arguments);

}  // namespace pelmar::wire
