/*
 * Cuts received bytes into lines, decodes a line into a call or a refusal, and ends outgoing
 * envelopes with a newline. The splitter keeps one buffer and an offset: append() adds at the end,
 * next() moves the offset past one line at a time.
 */
#include "wire/frame_decoder.h"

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
  // The offset stays put, so asking again gives the same answer until clear().
  if (newline - taken_ > maxFrameBytes_) return {Next::kTooLong, {}};
  const std::string_view line = std::string_view(buffer_).substr(taken_, newline - taken_);
  // With "a\nbc\nd" the offset goes to 2, then 5, and "d" waits for more bytes.
  taken_ = newline + 1;
  return {Next::kLine, line};
}

void FrameSplitter::clear() {
  buffer_.clear();
  taken_ = 0;
}

DecodedFrame decodeFrame(std::string_view line) {
  // Dropped first, so a line holding only "\r" counts as blank.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return BlankLine{};
  auto envelope = readEnvelope(line, IntegerRange::kInt64);
  if (auto* bad = std::get_if<BadFrame>(&envelope)) return std::move(*bad);
  auto call = callOf(std::move(std::get<Envelope>(envelope)));
  if (auto* bad = std::get_if<BadFrame>(&call)) return std::move(*bad);
  return std::move(std::get<DecodedCall>(call));
}

std::string encodeBadFrameReply(const BadFrame& bad) {
  return encodeReplyLine(bad.id, platform::ChannelError{bad.code, bad.message, std::nullopt});
}

std::string encodeReplyLine(const nlohmann::json& id, const platform::ReplyValue& reply) {
  return writeReply(reply, IntegerRange::kInt64, &id) + "\n";
}

std::string encodeCallLine(std::string_view channel, std::string_view method,
                           const platform::Value& arguments, const nlohmann::json* id) {
  return writeCall(channel, method, arguments, id) + "\n";
}

}  // namespace pelmar::wire
