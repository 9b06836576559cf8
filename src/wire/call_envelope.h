#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/channel.h"
#include "platform/value.h"

// The envelope that calls and replies travel in, on every transport: a call is one JSON object
// {channel, method, args}, a reply one of {result}, {error: {code, message, details}} and
// {notImplemented: true}. The socket and the window program's link put an "id" beside them and
// end each frame with "\n"; a page puts its token beside them. Those framings stay with their
// transports; the envelope is read and written here alone, in one pass over the text each way.
// Nothing here does I/O. This header stays clear of std::expected so that the fuzzing build
// (clang, whose C++23 support lags GCC's library) can compile it.

namespace pelmar::wire {

// The integers a transport carries exactly. Any other integer is refused with UNSAFE_INTEGER;
// none ever becomes a float on the way.
enum class IntegerRange {
  // The socket: signed 64-bit, as the host's values hold them. An id alone, which the host only
  // echoes, may also be an unsigned 64-bit integer.
  kInt64,
  // A page: ±(2^53 - 1), what a script's number holds exactly. A page cannot tell 1e21 from
  // 10^21, so a number it sends that is whole and beyond that bound is refused whatever its
  // notation, as the page's own script refuses it before sending.
  kSafe,
};

// The largest integer a page's number holds exactly: 2^53 - 1.
inline constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// The members of one frame's object, read once.
struct Envelope {
  bool hasId = false;
  // Null when the frame has none, or when it holds a number that the range cannot carry (it
  // could not be echoed unchanged).
  nlohmann::json id;
  // Each when the member is there and a string.
  std::optional<std::string> channel;
  std::optional<std::string> method;
  // Null when the frame has none.
  platform::Value args;
  // Every other member: the page's token, a reply's result, error or notImplemented.
  platform::ValueMap others;
  // Why a number of the frame cannot be carried, when one cannot; that number is left out.
  std::optional<std::string> unsafeInteger;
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
  std::string code = "BAD_FRAME";
};

// Reads one frame's text: BAD_FRAME unless it is valid UTF-8 JSON, an object, nested no deeper
// than 128 levels. Of duplicate members the last counts, as in any JSON reader of ours.
std::variant<Envelope, BadFrame> readEnvelope(std::string_view text, IntegerRange range);

// The call a frame carries: BAD_FRAME without a string channel and method, UNSAFE_INTEGER
// when it held a number the range cannot carry.
std::variant<DecodedCall, BadFrame> callOf(Envelope&& envelope);

// The reply a frame carries, when it is one, taken out of it: the frame has an id and exactly
// one of result, error (with a string code and message) and notImplemented.
std::optional<platform::ReplyValue> replyOf(Envelope& envelope);

// Whether `value` holds an integer outside `range`.
bool holdsUnsafeInteger(const platform::Value& value, IntegerRange range);

// The reply as one JSON object, with `id` beside it when there is one, and without "\n". A
// result holding an integer outside `range` becomes an UNSAFE_INTEGER error.
std::string writeReply(const platform::ReplyValue& reply, IntegerRange range,
                       const nlohmann::json* id = nullptr);

// A call as one JSON object, with `id` beside it when there is one, and without "\n".
std::string writeCall(std::string_view channel, std::string_view method,
                      const platform::Value& arguments, const nlohmann::json* id = nullptr);

// Appends `value` as JSON: what platform::dumpJson writes of it, without building it as JSON
// first (keys in order, no spaces, invalid UTF-8 replaced, floats that are not finite as null).
void appendJson(std::string& out, const platform::Value& value);

}  // namespace pelmar::wire
