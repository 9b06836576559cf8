/*
 * Converts between a channel reply and its JSON frame, in both directions, and builds the frame of
 * a call without an id. The key that is present tells the kind of reply, so the reader checks the
 * shape first and only then looks at the one body it found. A frame with another shape yields
 * nothing rather than an error.
 */
#include "wire/reply_frame.h"

#include "platform/value_json.h"

namespace pelmar::wire {

nlohmann::json replyFrame(const nlohmann::json& id, const platform::ReplyValue& reply) {
  nlohmann::json frame = {{"id", id}};
  if (const auto* value = std::get_if<platform::Value>(&reply)) {
    frame["result"] = platform::jsonFromValue(*value);
  } else if (const auto* error = std::get_if<platform::ChannelError>(&reply)) {
    frame["error"] = {{"code", error->code},
                      {"message", error->message},
                      {"details", error->details ? nlohmann::json(*error->details) : nullptr}};
  } else {
    frame["notImplemented"] = true;
  }
  return frame;
}

std::optional<platform::ReplyValue> replyOfFrame(const nlohmann::json& frame) {
  if (!frame.is_object() || !frame.contains("id")) return std::nullopt;
  // Only the presence of a key counts, so {"id": 1, "result": null} is a reply with a null value,
  // while a frame with both "result" and "error" gives 2 and is refused.
  const int kinds = static_cast<int>(frame.contains("result")) +
                    static_cast<int>(frame.contains("error")) +
                    static_cast<int>(frame.contains("notImplemented"));
  if (kinds != 1) return std::nullopt;
  if (auto result = frame.find("result"); result != frame.end()) {
    return platform::ReplyValue(platform::valueFromJson(*result));
  }
  if (frame.contains("notImplemented"))
    return platform::ReplyValue(platform::ChannelNotImplemented{});
  // Exactly one kind is present and the other two are ruled out, so "error" must exist here;
  // reading a missing key of a const object would be undefined.
  const nlohmann::json& error = frame["error"];
  if (!error.is_object() || !error.contains("code") || !error["code"].is_string() ||
      !error.contains("message") || !error["message"].is_string()) {
    return std::nullopt;
  }
  platform::ChannelError out{error["code"].get<std::string>(), error["message"].get<std::string>(),
                             std::nullopt};
  if (auto details = error.find("details"); details != error.end() && details->is_string()) {
    out.details = details->get<std::string>();
  }
  return platform::ReplyValue(std::move(out));
}

nlohmann::json hostCallFrame(const std::string& channel, const std::string& method,
                             const platform::Value& arguments) {
  return {{"channel", channel}, {"method", method}, {"args", platform::jsonFromValue(arguments)}};
}

}  // namespace pelmar::wire
