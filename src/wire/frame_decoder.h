#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "platform/channel.h"
#include "platform/value.h"
#include "wire/call_envelope.h"

// The socket transport's framing without the socket: bytes become lines, a line becomes a call
// or the reply that refuses it, and a reply or call becomes a line. The envelope inside each
// line is call_envelope's; what is the socket's own is the line, the id and the signed 64-bit
// integers. Nothing here does I/O or touches the main loop, so it is tested and fuzzed
// directly. This header stays clear of std::expected so that the fuzzing build (clang, whose
// C++23 support lags GCC's library) can compile it.

namespace pelmar::wire {

// Cuts a byte stream into lines ended by "\n". Lines longer than the limit (not counting the
// "\n") are never collected: the connection that sends one is to be closed.
class FrameSplitter {
 public:
  struct Next {
    enum Kind { kLine, kIncomplete, kTooLong };
    Kind kind;
    // For kLine: the line without its "\n", valid until the next call on the splitter.
    std::string_view line;
  };

  explicit FrameSplitter(std::size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

  void append(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete line; kIncomplete once every complete line has been taken and the rest
  // is within the limit; kTooLong when the next line, or the incomplete rest, is over it.
  Next next();

  // Bytes held for lines not yet taken.
  std::size_t pending() const { return buffer_.size() - taken_; }

  void clear();

 private:
  std::size_t maxFrameBytes_;
  std::string buffer_;
  std::size_t taken_ = 0;
};

// Blank lines (spaces and tabs only) are ignored.
struct BlankLine {};

using DecodedFrame = std::variant<BlankLine, DecodedCall, BadFrame>;

// Decodes one line (without its "\n"; a trailing "\r" is dropped): BAD_FRAME or UNSAFE_INTEGER
// when it is refused.
DecodedFrame decodeFrame(std::string_view line);

// The reply line for a refused frame, ended by "\n".
std::string encodeBadFrameReply(const BadFrame& bad);

// The line that answers the call `id`, ended by "\n".
std::string encodeReplyLine(const nlohmann::json& id, const platform::ReplyValue& reply);

// The line of a call, ended by "\n": with an id when the caller waits for a reply, without one
// for the host's calls that nobody answers.
std::string encodeCallLine(std::string_view channel, std::string_view method,
                           const platform::Value& arguments, const nlohmann::json* id = nullptr);

}  // namespace pelmar::wire
