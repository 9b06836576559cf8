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
  if (outgoing_) outgoing_(channel, method, arguments);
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
