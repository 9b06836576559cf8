#include "platform/in_process_messenger.h"

namespace pelmar::platform {

void InProcessMessenger::setMethodCallHandler(const std::string& channel,
                                              MethodCallHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void InProcessMessenger::invokeMethod(const std::string& channel, const std::string& method,
                                      const Value& arguments) {
  // A sink may remove itself (its transport closing) while it runs.
  const auto sinks = outgoing_;
  for (const auto& [number, sink] : sinks) sink(channel, method, arguments);
}

int InProcessMessenger::addOutgoingSink(OutgoingSink sink) {
  outgoing_.emplace(nextSink_, std::move(sink));
  return nextSink_++;
}

void InProcessMessenger::removeOutgoingSink(int sink) {
  outgoing_.erase(sink);
}

void InProcessMessenger::deliver(const std::string& channel, const ChannelCall& call,
                                 ChannelReply reply) {
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    reply(ChannelNotImplemented{});
    return;
  }
  // A handler may replace itself while it runs; keep this one alive until it returns.
  MethodCallHandler handler = it->second;
  handler(call, std::move(reply));
}

}  // namespace pelmar::platform
