#include "cleanup/stale_core_sweep.h"

#include <charconv>

#include "platform/data_directory.h"
#include "platform/text.h"

namespace pelmar::cleanup {

std::optional<std::string> coreExecutablePath(platform::FileManager& fileManager,
                                              const platform::Bundle& bundle) {
  auto directory = platform::applicationDataDirectory(fileManager, bundle);
  if (!directory) return std::nullopt;
  return *directory + "/core";
}

std::string escapeExtendedRegex(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string coreMatchPattern(const std::string& corePath) {
  // Anchored on both sides of "run": a process that merely mentions the core path (an editor,
  // `tail`, a file named "core runbook.txt") is not a core and must survive the sweep.
  // Built by appending: GCC 12 at -O3 misreads `"^" + std::string&&` as an overlapping copy.
  std::string pattern = "^";
  pattern += escapeExtendedRegex(corePath);
  pattern += " run( |$)";
  return pattern;
}

std::vector<std::int64_t> parseProcessIds(std::string_view listing) {
  std::vector<std::int64_t> ids;
  const auto text = platform::trim(listing, platform::kWhitespaceAndNewlines);
  for (std::string_view line : platform::splitDroppingEmpty(text, '\n')) {
    const auto piece = platform::trim(line, platform::kWhitespace);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (error != std::errc() || end != piece.data() + piece.size() || id <= 0) continue;
    ids.push_back(id);
  }
  return ids;
}

namespace {

// Starts the sweep: SIGTERM to every match. The pattern, when there is one, for what follows.
std::optional<std::string> terminateMatches(platform::FileManager& fileManager,
                                            const platform::Bundle& bundle,
                                            platform::ProcessLauncher& processes) {
  auto corePath = coreExecutablePath(fileManager, bundle);
  if (!corePath) return std::nullopt;
  std::string pattern = coreMatchPattern(*corePath);
  (void)platform::runTool(processes, kPkillPath, {"-f", pattern});
  return pattern;
}

}  // namespace

void sweepStaleCores(platform::FileManager& fileManager, const platform::Bundle& bundle,
                     platform::ProcessLauncher& processes) {
  auto pattern = terminateMatches(fileManager, bundle, processes);
  if (!pattern) return;
  // A listing that did not start found nothing.
  auto listing = platform::runTool(processes, kPgrepPath, {"-f", *pattern}, /*readOutput=*/true);
  if (!listing || listing->status != 0 || !platform::isValidUtf8(listing->output)) return;
  for (std::int64_t id : parseProcessIds(listing->output)) {
    (void)platform::runTool(processes, kKillPath, {"-9", std::to_string(id)});
  }
}

void requestCoreTermination(platform::FileManager& fileManager, const platform::Bundle& bundle,
                            platform::ProcessLauncher& processes) {
  (void)terminateMatches(fileManager, bundle, processes);
}

}  // namespace pelmar::cleanup
