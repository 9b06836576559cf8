#include "wire/frame_decoder.h"

#include "platform/value_json.h"

namespace pelmar::wire {

FrameSplitter::Next FrameSplitter::next() {
  const auto newline = buffer_.find('\n', taken_);
  if (newline == std::string::npos) {
    // Dropping what was taken once per read, not once per line, keeps a burst of short lines
    // linear.
    buffer_.erase(0, taken_);
    taken_ = 0;
    return {buffer_.size() > maxFrameBytes_ ? Next::kTooLong : Next::kIncomplete, {}};
  }
  if (newline - taken_ > maxFrameBytes_) return {Next::kTooLong, {}};
  const std::string_view line = std::string_view(buffer_).substr(taken_, newline - taken_);
  taken_ = newline + 1;
  return {Next::kLine, line};
}

void FrameSplitter::clear() {
  buffer_.clear();
  taken_ = 0;
}

DecodedFrame decodeFrame(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return BlankLine{};
  if (platform::jsonNestsDeeperThan(line, platform::kMaxJsonNesting)) {
    return BadFrame{nullptr, "frame nests deeper than 128 levels"};
  }
  auto json = platform::parseJson(line);
  if (!json) return BadFrame{nullptr, "frame is not valid JSON"};
  return decodeParsedFrame(*json);
}

DecodedFrame decodeParsedFrame(const nlohmann::json& json) {
  if (!json.is_object()) return BadFrame{nullptr, "frame is not a JSON object"};
  nlohmann::json id = json.contains("id") ? json["id"] : nlohmann::json(nullptr);
  const auto channel = json.find("channel");
  const auto method = json.find("method");
  if (channel == json.end() || !channel->is_string()) {
    return BadFrame{std::move(id), "frame lacks a string \"channel\""};
  }
  if (method == json.end() || !method->is_string()) {
    return BadFrame{std::move(id), "frame lacks a string \"method\""};
  }
  const auto args = json.find("args");
  return DecodedCall{std::move(id), channel->get<std::string>(), method->get<std::string>(),
                     args == json.end() ? platform::Value() : platform::valueFromJson(*args)};
}

std::string encodeBadFrameReply(const BadFrame& bad) {
  const nlohmann::json frame = {
      {"id", bad.id},
      {"error", {{"code", "BAD_FRAME"}, {"message", bad.message}, {"details", nullptr}}}};
  return platform::dumpJson(frame) + "\n";
}

}  // namespace pelmar::wire
