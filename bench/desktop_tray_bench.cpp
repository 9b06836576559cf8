// What one traffic update costs the host when its tray is on the desktop, on a private session
// bus, against the same update on the in-memory status bar, in the same run: in the default
// style, whose icon does not change with the speeds (the redraw, and NewIcon, NewToolTip and
// XAyatanaNewLabel for the description, tool tip and label), and with the drawn speed image
// (the redraw, its conversion for the bus and its check against dark and light panels, and the
// same signals). Host CPU time (every thread of this process, the bus's own worker included; the
// bus daemon is another process) per update, over pseudo-random speeds that change at every
// update as real traffic does.
// On a busy machine, run it as `chrt -f 10 taskset -c 1 pelmar_desktop_tray_bench` (root).

#include <gio/gio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "app/linux_services.h"
#include "desktop/appearance.h"
#include "desktop/in_memory_status_bar.h"
#include "desktop/session_bus_status_bar.h"
#include "os/directory_bundle.h"
#include "platform/host_services.h"
#include "platform/in_process_messenger.h"
#include "tray/native_tray_manager.h"

namespace {

using namespace pelmar;

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<std::pair<std::int64_t, std::int64_t>> varyingSpeeds(int count) {
  std::mt19937_64 generator(20240611);
  std::uniform_real_distribution<double> magnitude(0.0, 31.0);
  auto speed = [&] { return static_cast<std::int64_t>(std::exp2(magnitude(generator))) - 1; };
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (int i = 0; i < count; ++i) {
    const std::int64_t up = speed();
    out.emplace_back(up, speed());
  }
  return out;
}

void drainMainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Microseconds of host CPU per update of a tray on `bar`. Each update is let out (the desktop
// bar publishes on the next idle turn) before the next one comes, as at one update a second.
double perUpdate(platform::StatusBar& bar,
                 const std::vector<std::pair<std::int64_t, std::int64_t>>& speeds) {
  app::LinuxServices host(
      platform::os::DirectoryBundle("/nonexistent", std::nullopt, std::nullopt));
  const platform::HostServices services = host.useStatusBar(bar).services();
  platform::InProcessMessenger messenger;
  auto tray = std::make_shared<tray::NativeTrayManager>(services);
  tray->setup(messenger);
  tray->initTray(nullptr);
  tray->updateTraffic(platform::ValueMap{});  // the first layout loads the fonts
  drainMainLoop();
  g_usleep(200000);  // the item's connection and name are settled
  drainMainLoop();

  const double begin = cpuSeconds();
  for (const auto& [up, down] : speeds) {
    tray->updateTraffic(platform::ValueMap{{"up", up}, {"down", down}});
    drainMainLoop();
  }
  return (cpuSeconds() - begin) * 1e6 / static_cast<double>(speeds.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const auto speeds = varyingSpeeds(updates);

  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  const std::string address = g_test_dbus_get_bus_address(bus);

  desktop::AppearanceSetting appearance;
  double inMemory = 0;
  double iconWithLabel = 0;
  double drawnImage = 0;
  {
    desktop::InMemoryStatusBar memory(appearance);
    inMemory = perUpdate(memory, speeds);
  }
  {
    // The default: the icon stays (made square and legible once), and the speeds go out as the
    // label, the tool tip and the icon's description: NewIcon, NewToolTip, XAyatanaNewLabel.
    desktop::SessionBusStatusBar desktopBar(address, appearance);
    iconWithLabel = perUpdate(desktopBar, speeds);
  }
  {
    // --tray-image speeds: every drawn image is converted and checked against both panels.
    desktop::SessionBusStatusBar desktopBar(address, appearance,
                                            {.iconStyle = desktop::TrayIconStyle::DrawnImage});
    drawnImage = perUpdate(desktopBar, speeds);
  }
  drainMainLoop();
  g_test_dbus_down(bus);
  g_object_unref(bus);

  std::printf("updates: %d (a new pseudo-random speed pair at every update)\n", updates);
  std::printf("  in-memory status bar: %.1f us host CPU per update\n", inMemory);
  std::printf(
      "  desktop, the icon with the speeds as its label (default; draw, three signals): "
      "%.1f us host CPU per update\n",
      iconWithLabel);
  std::printf("  desktop icon / in-memory: %.2fx\n", iconWithLabel / inMemory);
  std::printf(
      "  desktop, --tray-image speeds (draw, convert, check the panels, signal): %.1f us "
      "host CPU per update\n",
      drawnImage);
  std::printf("  desktop --tray-image speeds / in-memory: %.2fx\n", drawnImage / inMemory);
  return 0;
}
