#pragma once

namespace pelmar::platform {

// Whether the application shows a Dock icon and may own windows in front.
enum class ActivationPolicy {
  Regular = 0,
  Accessory = 1,
  Prohibited = 2,
};

// The shared application object. Main thread only.
class Application {
 public:
  virtual ~Application() = default;

  virtual ActivationPolicy activationPolicy() const = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
};

}  // namespace pelmar::platform
