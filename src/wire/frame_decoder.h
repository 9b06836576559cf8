#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "platform/value.h"

// The socket transport's inbound half without the socket: bytes become lines, and a line
// becomes a call or the BAD_FRAME reply that refuses it. Nothing here does I/O or touches the
// main loop, so it is tested and fuzzed directly. This header stays clear of std::expected so
// that the fuzzing build (clang, whose C++23 support lags GCC's library) can compile it.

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

// A well-formed call. `id` is echoed unchanged in its reply.
struct DecodedCall {
  nlohmann::json id;
  std::string channel;
  std::string method;
  platform::Value arguments;
};

// A frame that is refused; the connection stays open.
struct BadFrame {
  nlohmann::json id;
  std::string message;
};

// Blank lines (spaces and tabs only) are ignored.
struct BlankLine {};

using DecodedFrame = std::variant<BlankLine, DecodedCall, BadFrame>;

// Decodes one line (without its "\n"; a trailing "\r" is dropped).
DecodedFrame decodeFrame(std::string_view line);
// Decodes a frame parsed already (by a reader that tells replies apart first); its nesting is
// the caller's to have checked.
DecodedFrame decodeParsedFrame(const nlohmann::json& json);

// The reply frame for a refused one, ended by "\n".
std::string encodeBadFrameReply(const BadFrame& bad);

}  // namespace pelmar::wire
