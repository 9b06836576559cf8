#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/channel.h"

namespace pelmar::platform {

// The messenger of our UI host: it keeps the handler of every channel and hands each incoming
// call to it. Transports (the socket server, tests) feed calls in through `deliver` and receive
// the host's own calls towards the interface through the outgoing sinks: every transport hears
// every call (the window's page and each socket client alike). Main thread only.
class InProcessMessenger final : public EngineMessenger {
 public:
  using OutgoingSink =
      std::function<void(const std::string& channel, const std::string& method, const Value&)>;

  void setMethodCallHandler(const std::string& channel, MethodCallHandler handler) override;
  void invokeMethod(const std::string& channel, const std::string& method,
                    const Value& arguments) override;

  // Runs the handler of `channel` with the call; a channel that no handler serves is answered
  // ChannelNotImplemented at once.
  void deliver(const std::string& channel, const ChannelCall& call, ChannelReply reply);

  // Adds a sink for the host's calls; the number removes it again.
  int addOutgoingSink(OutgoingSink sink);
  void removeOutgoingSink(int sink);

 private:
  std::map<std::string, MethodCallHandler> handlers_;
  std::map<int, OutgoingSink> outgoing_;
  int nextSink_ = 1;
};

}  // namespace pelmar::platform
