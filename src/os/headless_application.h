#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"

namespace pelmar::platform::os {

// The application object of the headless host. Its run loop is the GLib main loop of the main
// thread; SIGTERM, SIGINT and SIGHUP request termination. There is no Dock, so the activation
// policy is state that the rest of the host can read.
class HeadlessApplication final : public Application {
 public:
  HeadlessApplication() = default;
  HeadlessApplication(const HeadlessApplication&) = delete;
  HeadlessApplication& operator=(const HeadlessApplication&) = delete;
  ~HeadlessApplication() override;

  ActivationPolicy activationPolicy() const override { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) override;
  // Hears every change of the activation policy (a desktop's UI host puts the windows on or off
  // the taskbar).
  void setActivationPolicyObserver(std::function<void(ActivationPolicy)> observer) {
    policyObserver_ = std::move(observer);
  }

  std::vector<std::shared_ptr<Window>> windows() const override { return windows_; }
  void addWindow(std::shared_ptr<Window> window) override;
  void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
  void terminate() override;
  void observeTermination(std::function<void()> observer) override {
    terminationObservers_.push_back(std::move(observer));
  }
  void reopen(const std::string& activationToken = {}) override;

  // From now on SIGTERM, SIGINT and SIGHUP request termination instead of ending the process.
  // Call it first thing at start-up: a signal that arrives before the loop runs is kept, and
  // the loop takes it as soon as it starts, so the will-terminate path runs all the same.
  // run() calls it too; calling it again does nothing.
  void watchTerminationSignals();

  // Runs the main loop until the application terminates. The delegate has heard
  // applicationWillTerminate by the time this returns, also when termination was requested
  // before the loop ran.
  void run();

  bool terminated() const { return terminated_; }

 private:
  void finishTermination();

  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::function<void(ActivationPolicy)> policyObserver_;
  std::vector<std::shared_ptr<Window>> windows_;
  ApplicationDelegate* delegate_ = nullptr;
  std::vector<std::function<void()>> terminationObservers_;
  bool terminationRequested_ = false;
  bool terminated_ = false;
  void* loop_ = nullptr;
  std::vector<unsigned> signalSources_;
};

}  // namespace pelmar::platform::os
