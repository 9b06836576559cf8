/*
 * Plays a child process back from memory: a launch turns the chosen status and output into a
 * finished process whose pipe already holds the bytes. Nothing runs or waits, so exit and end of
 * output reach the caller inside its own calls.
 */
#include "fakes/fake_process.h"

#include <utility>

namespace pelmar::testing {

namespace {

class FixedPipe final : public platform::OutputPipe {
 public:
  explicit FixedPipe(std::string bytes) : bytes_(std::move(bytes)) {}
  platform::Result<std::string> readToEndOfFile() override { return std::exchange(bytes_, {}); }
  // Reading consumes: "abcde" with a limit of 2 gives "ab", "cd", "e", then empty strings.
  platform::Result<std::string> readAvailable(std::size_t limit) override {
    std::string out = bytes_.substr(0, limit);
    bytes_.erase(0, out.size());
    return out;
  }
  void discardInBackground() override { bytes_.clear(); }
  // The writer is long gone: everything is passed on at once, and the end with it.
  void readInBackground(std::function<void(std::string_view)> onBytes,
                        std::function<void()> onEnd) override {
    // The view passed to onBytes dies with this statement, so a callback that keeps the bytes must
    // copy them. Empty output goes straight to onEnd.
    if (!bytes_.empty()) onBytes(std::exchange(bytes_, {}));
    onEnd();
  }
  void catchUp(std::size_t) override {}

 private:
  std::string bytes_;
};

class ExitedProcess final : public platform::Process {
 public:
  ExitedProcess(int status, std::string output)
      : status_(status), output_(std::make_shared<FixedPipe>(std::move(output))) {}
  int processIdentifier() const override { return 0; }
  bool isRunning() override { return false; }
  bool sendSignal(int) override { return false; }
  void waitUntilExit() override {}
  bool waitUntilExit(std::chrono::milliseconds) override { return true; }
  std::optional<int> terminationStatus() override { return status_; }
  // The observer runs before this returns, on the caller's thread, so the caller must not hold a
  // lock the observer takes.
  void onExit(std::function<void(platform::ProcessExit)> observer) override {
    observer(platform::ProcessExit{status_, std::nullopt});
  }
  // Each call shares one pipe, which can outlive the process; bytes read through one handle are
  // gone for the others.
  std::shared_ptr<platform::OutputPipe> standardOutput() override { return output_; }
  std::shared_ptr<platform::OutputPipe> standardError() override { return nullptr; }

 private:
  int status_;
  std::shared_ptr<platform::OutputPipe> output_;
};

}  // namespace

platform::Result<std::shared_ptr<platform::Process>> RecordingProcessLauncher::launch(
    const platform::LaunchRequest& request) {
  // Recorded before the answer is chosen, so refused launches are listed too.
  launched.push_back(request);
  Response response = respond ? respond(request) : Response{};
  if (response.refuse) {
    return std::unexpected(platform::Error{platform::kPosixErrorDomain, 2,
                                           "couldn't launch " + request.executablePath, "spawn"});
  }
  return std::make_shared<ExitedProcess>(response.status, std::move(response.output));
}

std::vector<std::string> RecordingProcessLauncher::commandLines() const {
  std::vector<std::string> lines;
  for (const auto& request : launched) {
    std::string line = request.executablePath;
    // Arguments are joined unquoted: one argument "a b" reads the same as two.
    for (const auto& argument : request.arguments) line += " " + argument;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace pelmar::testing
