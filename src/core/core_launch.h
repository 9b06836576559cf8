#pragma once

#include <chrono>
#include <csignal>
#include <span>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace pelmar::core {

// A core still running this long after its launch counts as started.
inline constexpr std::chrono::milliseconds kStartCheckDelay{1000};

// How long a core may take to exit after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kStopGracePeriod{5000};

inline constexpr std::string_view kCorePathPrefix = "/usr/sbin:/usr/bin:/sbin:/bin:";
inline constexpr std::string_view kCorePathFallback = "/usr/bin:/bin";

inline constexpr int kReloadSignal = SIGHUP;

// What the core's standard error says once the core has exited early; also how much a pipe's
// catching up reads at most.
inline constexpr std::size_t kMaxErrorOutput = 1 << 20;

// The core's whole environment: PATH (our prefix, then the host's PATH or a fallback) and the
// switch that keeps deprecated outbounds working. Nothing else of the host's leaks through.
platform::Environment coreEnvironment(const platform::Environment& host);

// `binaryPath run -c configPath`, the environment above, standard output and standard error into
// pipes (which the supervisor's CoreOutput reads for as long as they are open), standard input
// inherited.
platform::LaunchRequest coreLaunchRequest(const std::string& binaryPath,
                                          const std::string& configPath,
                                          const platform::Environment& host);

struct CoreErrorOutput {
  std::string errorText;      // the whole output, trimmed; empty unless valid UTF-8
  std::string lastErrorLine;  // its last non-empty line
  bool operator==(const CoreErrorOutput&) const = default;
};

CoreErrorOutput decodeCoreErrorOutput(std::string_view bytes);

// One step of stopping a process: send `signal`, then wait up to `wait` for it to exit.
struct StopStep {
  int signal;
  std::chrono::milliseconds wait;
};

// SIGTERM with a grace period, then SIGKILL. The wait after SIGKILL is bounded too: a process
// stuck in the kernel must not hang the host (it is reaped in the background once it exits).
inline constexpr StopStep kCoreStopPlan[] = {{SIGTERM, kStopGracePeriod},
                                             {SIGKILL, kStopGracePeriod}};

// Carries out the steps in order until the process has exited; true when it has.
bool stopProcess(platform::Process& process, std::span<const StopStep> plan);

}  // namespace pelmar::core
