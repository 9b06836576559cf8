#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"

namespace pelmar::cleanup {

using platform::kFallbackBundleIdentifier;

inline constexpr const char* kPkillPath = "/usr/bin/pkill";
inline constexpr const char* kPgrepPath = "/usr/bin/pgrep";
inline constexpr const char* kKillPath = "/bin/kill";

// The file "core" in the application's data directory (platform::applicationDataDirectory): the
// only place from which the sweeps find cores.
std::optional<std::string> coreExecutablePath(platform::FileManager& fileManager,
                                              const platform::Bundle& bundle);

// Escapes every character that is special in an extended regular expression, so that the
// result matches `text` literally.
std::string escapeExtendedRegex(std::string_view text);

// What pkill and pgrep look for in a full command line (the arguments joined with spaces): a
// command line that starts with the core path, literally, whose first argument is "run".
std::string coreMatchPattern(const std::string& corePath);

// The process IDs of a pgrep listing, in listing order with duplicates kept: one per line,
// spaces and tabs around it allowed; anything that is not a positive decimal that fits a
// signed 64-bit value is skipped.
std::vector<std::int64_t> parseProcessIds(std::string_view listing);

// Both sweeps end cores of this application that were started from the core path, whoever
// started them. They never fail, report nothing and block the caller while their tools run.
//
// The window sweep: SIGTERM to every match (pkill), then SIGKILL to every one still listed
// (pgrep, then kill -9 per ID, one after another).
void sweepStaleCores(platform::FileManager& fileManager, const platform::Bundle& bundle,
                     platform::ProcessLauncher& processes);

// The termination sweep: SIGTERM to every match, nothing else.
void requestCoreTermination(platform::FileManager& fileManager, const platform::Bundle& bundle,
                            platform::ProcessLauncher& processes);

}  // namespace pelmar::cleanup
