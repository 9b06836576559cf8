#pragma once

#include "platform/application.h"

namespace pelmar::platform::os {

// The application object of the headless host: there is no Dock, so the activation policy is
// state that the rest of the host can read.
class HeadlessApplication final : public Application {
 public:
  ActivationPolicy activationPolicy() const override { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }

 private:
  ActivationPolicy policy_ = ActivationPolicy::Regular;
};

}  // namespace pelmar::platform::os
