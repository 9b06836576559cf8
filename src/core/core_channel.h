#pragma once

#include <functional>
#include <memory>

#include "core/core_config.h"
#include "core/core_supervisor.h"
#include "platform/application.h"
#include "platform/channel.h"
#include "platform/dispatch.h"
#include "platform/files.h"

namespace pelmar::core {

inline constexpr const char* kCoreChannelName = "pelmar/singbox";
inline constexpr const char* kCoreInfoChannelName = "pelmar/core";

inline constexpr const char* kStartFailedCode = "START_FAILED";
inline constexpr const char* kNotRunningCode = "NOT_RUNNING";
inline constexpr const char* kAuthCancelledCode = "AUTH_CANCELLED";
inline constexpr const char* kPermissionFailedCode = "PERMISSION_FAILED";
inline constexpr const char* kBadArgumentsCode = "BAD_ARGS";

// How many lines one "logs" call answers when it names no limit, and at most.
inline constexpr std::int64_t kDefaultLogLimit = 500;
inline constexpr std::int64_t kMaxLogLimit = 2000;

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

// Opens "pelmar/core", what the host knows of its core beyond the control channel:
//   inbounds → [{"type", "listen", "port"}]: the inbounds of the configuration that the core
//              launched last was started with ([] before the first, or where the file cannot
//              be read); "listen" is "" and "port" 0 where the configuration names none.
//   controller → {"url", "secret"} of the running core's controller (readCoreController), or
//              null when no core runs or its configuration names no usable controller. The
//              secret goes only to the host's own authenticated peers, which need it to reach
//              the controller themselves.
//   The configuration is read on the background queue of `dispatch`; the reply comes on the
//   main thread.
//   logs {after?, limit?} → {"lines": [{"seq", "time", "stream", "text"}], "next"}: what the
//              current and the previous core wrote (CoreOutput), the lines after seq `after`
//              (all that are kept when absent), oldest first, at most `limit` (default
//              kDefaultLogLimit, at most kMaxLogLimit); "next" is the `after` of the next call.
//              An `after` or `limit` that is not an integer, or a negative one, is BAD_ARGS.
void installCoreInfoChannel(platform::EngineMessenger& messenger,
                            std::weak_ptr<CoreSupervisor> supervisor, platform::FileManager& files,
                            platform::Dispatch& dispatch);

// The arguments of the host's calls on "pelmar/core" that tell the interface of its core:
//   coreStarted {"pid", "controller"}: a core has passed its start check;
//   coreExited {"code", "signal", "lines", "requested"}: such a core exited without being asked
//              (code or signal null when it does not apply; its last lines of output).
platform::Value coreStartedArguments(int pid, const std::optional<CoreController>& controller);
platform::Value coreExitedArguments(const CoreExitInfo& exit);

// Sends those calls to every interface for the supervisor's cores from now on, for the life of
// the messenger and the supervisor, in the order the cores started and exited; the controller is
// read from the configuration that the core was started with, off the main loop. Main thread.
void forwardCoreEvents(platform::EngineMessenger& messenger, CoreSupervisor& supervisor,
                       platform::FileManager& files, platform::Dispatch& dispatch);

}  // namespace pelmar::core
