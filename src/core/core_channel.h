#pragma once

#include <memory>

#include "core/core_supervisor.h"
#include "platform/application.h"
#include "platform/channel.h"

namespace pelmar::core {

inline constexpr const char* kCoreChannelName = "pelmar/singbox";

inline constexpr const char* kStartFailedCode = "START_FAILED";
inline constexpr const char* kNotRunningCode = "NOT_RUNNING";
inline constexpr const char* kAuthCancelledCode = "AUTH_CANCELLED";
inline constexpr const char* kPermissionFailedCode = "PERMISSION_FAILED";

// The reply that a start outcome becomes.
platform::ReplyValue startReply(const StartOutcome& outcome);

// The handler of the core control channel. It holds the supervisor weakly: once it is gone
// every call is answered false. The Dock methods reach `application`, which outlives every
// handler. Runs on the main thread; every call gets exactly one reply.
platform::MethodCallHandler coreChannelHandler(std::weak_ptr<CoreSupervisor> supervisor,
                                               platform::Application& application);

// Opens "pelmar/singbox" on the messenger and installs the handler. The channel object is not
// kept; the handler stays registered for the life of the messenger.
void installCoreChannel(platform::EngineMessenger& messenger,
                        std::weak_ptr<CoreSupervisor> supervisor,
                        platform::Application& application);

}  // namespace pelmar::core
