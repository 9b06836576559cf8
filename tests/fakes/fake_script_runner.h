#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/script.h"

namespace pelmar::testing {

// A script runner that runs nothing: it records each source and each execution, and answers
// every execution with `result` (nothing means success). `refuseCreation` yields no script.
// Scripts execute on the core queue: set the fields before the call, read them after its reply.
class FakeScriptRunner final : public platform::ScriptRunner {
 public:
  std::unique_ptr<platform::Script> create(const std::string& source) override {
    sources.push_back(source);
    if (refuseCreation) return nullptr;
    return std::make_unique<FakeScript>(*this);
  }
  void endRunningScripts() override { ++endings; }

  std::vector<std::string> sources;
  int executions = 0;
  int endings = 0;  // calls of endRunningScripts
  bool refuseCreation = false;
  std::optional<platform::ScriptErrorInfo> result;
  // Runs inside every execution, on the executing thread: a test holds the prompt open here.
  std::function<void()> whileExecuting;

 private:
  class FakeScript final : public platform::Script {
   public:
    explicit FakeScript(FakeScriptRunner& runner) : runner_(runner) {}
    std::optional<platform::ScriptErrorInfo> execute() override {
      ++runner_.executions;
      if (runner_.whileExecuting) runner_.whileExecuting();
      return runner_.result;
    }

   private:
    FakeScriptRunner& runner_;
  };
};

}  // namespace pelmar::testing
