// Feeds arbitrary bytes through the socket transport's inbound half, as a peer could send them,
// and checks what the host would do with every line:
// - each line is a call, a blank line, or a BAD_FRAME or UNSAFE_INTEGER reply, and nothing
//   crashes or throws;
// - a call encoded again decodes to the same call (values, id, channel, method);
// - a reply is one line of valid JSON, no larger than a fixed multiple of what came in;
// - the splitter never holds more than its limit plus one read.
// The first two bytes pick the size of each read and the frame limit, so that short inputs
// reach the limit as well.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/value_json.h"
#include "wire/frame_decoder.h"

namespace {

using namespace pelmar::platform;
using namespace pelmar::wire;

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "frame_fuzzer: %s; line (%zu bytes): %.*s\n", what, line.size(),
               static_cast<int>(line.size() < 400 ? line.size() : 400), line.data());
  std::abort();
}

void check(bool holds, const char* what, std::string_view line) {
  if (!holds) fail(what, line);
}

// Floats too large for a double arrive as infinity, which is sent back as null.
bool holdsNonFinite(const Value& value) {
  if (auto f = value.asFloat()) return !std::isfinite(*f);
  if (const ValueList* list = value.asList()) {
    for (const Value& item : *list) {
      if (holdsNonFinite(item)) return true;
    }
  }
  if (const ValueMap* map = value.asMap()) {
    for (const auto& [key, item] : *map) {
      if (holdsNonFinite(item)) return true;
    }
  }
  return false;
}

bool jsonHoldsNonFinite(const nlohmann::json& json) {
  if (json.is_number_float()) return !std::isfinite(json.get<double>());
  if (json.is_structured()) {
    for (const auto& item : json) {
      if (jsonHoldsNonFinite(item)) return true;
    }
  }
  return false;
}

std::string encodeCall(const DecodedCall& call) {
  const nlohmann::json frame = {{"id", call.id},
                                {"channel", call.channel},
                                {"method", call.method},
                                {"args", jsonFromValue(call.arguments)}};
  return dumpJson(frame);
}

void checkLine(std::string_view line) {
  const DecodedFrame frame = decodeFrame(line);
  if (const auto* bad = std::get_if<BadFrame>(&frame)) {
    const std::string reply = encodeBadFrameReply(*bad);
    check(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1,
          "reply is not one line", line);
    check(reply.size() <= 6 * line.size() + 256, "reply outgrows the frame", line);
    const auto parsed = parseJson(std::string_view(reply).substr(0, reply.size() - 1));
    check(parsed && parsed->is_object(), "reply is not a JSON object", line);
    check((*parsed)["error"]["code"] == bad->code &&
              (bad->code == "BAD_FRAME" || bad->code == "UNSAFE_INTEGER"),
          "reply is neither BAD_FRAME nor UNSAFE_INTEGER", line);
    check(dumpJson((*parsed)["id"]) == dumpJson(bad->id), "reply changes the id", line);
    return;
  }
  const auto* call = std::get_if<DecodedCall>(&frame);
  if (call == nullptr) return;

  const std::string again = encodeCall(*call);
  check(again.find('\n') == std::string::npos, "encoded call spans lines", line);
  const DecodedFrame second = decodeFrame(again);
  const auto* decodedAgain = std::get_if<DecodedCall>(&second);
  if (decodedAgain == nullptr) fail("encoded call does not decode as a call", again);
  check(decodedAgain->channel == call->channel, "channel changed", line);
  check(decodedAgain->method == call->method, "method changed", line);
  check(dumpJson(decodedAgain->id) == dumpJson(call->id), "id changed", line);
  if (!holdsNonFinite(call->arguments) && !jsonHoldsNonFinite(call->id)) {
    check(decodedAgain->arguments == call->arguments, "arguments changed", line);
    check(again == encodeCall(*decodedAgain), "encoding is not stable", line);
  } else {
    // Once infinities have become null, a second round changes nothing.
    check(encodeCall(*decodedAgain) == again, "encoding is not stable", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t readSize = 1 + data[0] % 64;
  // Mostly small limits, which short inputs can cross; sometimes the real one.
  const std::size_t limit = data[1] == 0 ? std::size_t{1} << 20 : data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  FrameSplitter splitter(limit);
  while (!rest.empty()) {
    const std::string_view read = rest.substr(0, readSize);
    rest.remove_prefix(read.size());
    splitter.append(read);
    for (;;) {
      const FrameSplitter::Next next = splitter.next();
      if (next.kind == FrameSplitter::Next::kTooLong) return 0;  // the connection closes
      if (next.kind == FrameSplitter::Next::kIncomplete) break;
      check(next.line.size() <= limit, "line over the limit", next.line);
      check(next.line.find('\n') == std::string_view::npos, "line holds a newline", next.line);
      checkLine(next.line);
    }
    check(splitter.pending() <= limit, "splitter holds more than the limit", {});
  }
  return 0;
}
