#include "app/app_delegate.h"

#include "cleanup/stale_core_sweep.h"

namespace pelmar::app {

void AppDelegate::killSingboxProcesses() {
  cleanup::requestCoreTermination(defaultManager_, bundle_, processes_);
}

}  // namespace pelmar::app
