/*
 * Holds the stateless steps around a core process: composing its launch request and environment,
 * decoding the error output it left, and ending it by a plan of signals.
 */
#include "core/core_launch.h"

#include "platform/text.h"

namespace pelmar::core {

platform::Environment coreEnvironment(const platform::Environment& host) {
  auto path = host.find("PATH");
  // A host PATH of "/opt/bin" gives "/usr/sbin:/usr/bin:/sbin:/bin:/opt/bin"; the prefix brings
  // its own closing colon.
  return {
      {"PATH", std::string(kCorePathPrefix) +
                   (path == host.end() ? std::string(kCorePathFallback) : path->second)},
      {"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS", "true"},
  };
}

platform::LaunchRequest coreLaunchRequest(const std::string& binaryPath,
                                          const std::string& configPath,
                                          const platform::Environment& host) {
  platform::LaunchRequest request;
  request.executablePath = binaryPath;
  request.arguments = {"run", "-c", configPath};
  request.environment = coreEnvironment(host);
  request.standardOutput = platform::OutputMode::Pipe;
  request.standardError = platform::OutputMode::Pipe;
  return request;
}

CoreErrorOutput decodeCoreErrorOutput(std::string_view bytes) {
  if (!platform::isValidUtf8(bytes)) return {};
  CoreErrorOutput out;
  out.errorText = std::string(platform::trim(bytes, platform::kWhitespaceAndNewlines));
  const auto lines = platform::splitDroppingEmpty(out.errorText, '\n');
  if (!lines.empty()) out.lastErrorLine = std::string(lines.back());
  return out;
}

bool stopProcess(platform::Process& process, std::span<const StopStep> plan) {
  for (const StopStep& step : plan) {
    // Asked before each signal, so a process that is already gone gets none. Under kCoreStopPlan,
    // an exit two seconds after SIGTERM returns true without SIGKILL.
    if (!process.isRunning()) return true;
    process.sendSignal(step.signal);
    if (process.waitUntilExit(step.wait)) return true;
  }
  // Reached when the last wait ran out or the plan was empty; an exit just after the wait still
  // counts.
  return !process.isRunning();
}

}  // namespace pelmar::core
