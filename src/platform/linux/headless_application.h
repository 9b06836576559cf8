#pragma once

#include <memory>
#include <vector>

#include "platform/application.h"

namespace pelmar::platform::os {

// The application object of the headless host. Its run loop is the GLib main loop of the main
// thread; SIGTERM, SIGINT and SIGHUP request termination. There is no Dock, so the activation
// policy is state that the rest of the host can read.
class HeadlessApplication final : public Application {
 public:
  ActivationPolicy activationPolicy() const override { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }

  std::vector<std::shared_ptr<Window>> windows() const override { return windows_; }
  void addWindow(std::shared_ptr<Window> window) override;
  void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
  void terminate() override;
  void reopen() override;

  // Runs the main loop until the application terminates. The delegate has heard
  // applicationWillTerminate by the time this returns.
  void run();

  bool terminated() const { return terminated_; }

 private:
  void finishTermination();

  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::vector<std::shared_ptr<Window>> windows_;
  ApplicationDelegate* delegate_ = nullptr;
  bool terminationRequested_ = false;
  bool terminated_ = false;
  void* loop_ = nullptr;
};

}  // namespace pelmar::platform::os
