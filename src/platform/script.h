#pragma once

#include <memory>
#include <optional>
#include <string>

namespace pelmar::platform {

// What a failed script reports: a number and a message, each present only when the platform
// gave one of the right kind.
struct ScriptErrorInfo {
  std::optional<long long> number;
  std::optional<std::string> message;
};

class Script {
 public:
  virtual ~Script() = default;

  // Runs the script to its end; blocks for as long as any prompt it shows stays open. Nothing
  // on success, the error information on failure.
  virtual std::optional<ScriptErrorInfo> execute() = 0;
};

// The script runner. The number -128 means the user dismissed the administrator prompt.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;

  // A script object for `source`, or nullptr when the source cannot be turned into one.
  virtual std::unique_ptr<Script> create(const std::string& source) = 0;

  // For the application's termination, from any thread: every script still running (one
  // waiting at its administrator prompt) is ended, and none runs from now on. Each ends with a
  // failure, and whatever an answer to its prompt would have done never happens. Returns once
  // they have ended.
  virtual void endRunningScripts() = 0;
};

inline constexpr long long kScriptUserCancelled = -128;

}  // namespace pelmar::platform
