#include <algorithm>

#include "platform/text.h"
#include "tray/native_tray_manager.h"
#include "tray/speed_format.h"

namespace pelmar::tray {

using platform::Value;

namespace {

constexpr platform::Size kIconSize{18, 18};
constexpr platform::Rect kIconRect{0, 2, 18, 18};
constexpr double kImageHeight = 22;
constexpr const char* kSizingSample = "9999 M/s ↑";

platform::TextAttributes speedAttributes(platform::Appearance appearance) {
  return {platform::Font{8.0, /*bold=*/true, /*monospacedDigits=*/true},
          appearance == platform::Appearance::DarkAqua ? platform::Color::white()
                                                       : platform::Color::black()};
}

std::int64_t countAt(const Value& traffic, const char* key) {
  const Value* entry = traffic.find(key);
  return entry ? entry->asInt().value_or(0) : 0;
}

}  // namespace

void NativeTrayManager::initTray(const Value* initArguments) {
  if (statusItem) return;
  statusItem = services_.statusBar.statusItemWithLength(platform::kVariableStatusItemLength);
  if (statusItem && statusItem->button()) {
    const std::string* name = initArguments ? initArguments->stringAt("iconPath") : nullptr;
    if (auto icon = loadTrayIcon(name ? std::optional<std::string>(*name) : std::nullopt)) {
      icon->setTemplate(false);
      icon->setSize(kIconSize);
      trayIcon = icon;
      statusItem->button()->setImage(icon);
    }
  }
  rebuildMenu();
}

std::shared_ptr<platform::Image> NativeTrayManager::loadTrayIcon(
    const std::optional<std::string>& name) {
  // A name holding NUL would be cut short on its way to the file system and name another
  // file; it names none, and the symbol stands in as for any icon that is not found.
  if (name && platform::holdsNul(*name)) {
    return services_.graphics.systemSymbolImage("network", "Tray");
  }
  const std::string asset = name.value_or(kDefaultIconName);
  const std::string frameworks = services_.bundle.bundlePath() + "/Contents/Frameworks";
  std::vector<std::string> candidates = {
      frameworks + "/App.framework/Versions/A/Resources/flutter_assets/" + asset,
      frameworks + "/App.framework/Resources/flutter_assets/" + asset,
  };
  if (auto resources = services_.bundle.resourcePath()) {
    candidates.push_back(*resources + "/flutter_assets/" + asset);
  }
  for (const std::string& candidate : candidates) {
    if (auto image = services_.graphics.imageWithContentsOfFile(candidate)) return image;
  }
  return services_.graphics.systemSymbolImage("network", "Tray");
}

void NativeTrayManager::updateTraffic(const Value& traffic) {
  const std::int64_t up = countAt(traffic, "up");
  const std::int64_t down = countAt(traffic, "down");
  if (!statusItem || !statusItem->button()) return;
  platform::StatusBarButton& button = *statusItem->button();

  const std::string upload = formatSpeed(up) + kUploadSuffix;
  const std::string download = formatSpeed(down) + kDownloadSuffix;
  const platform::TextAttributes attributes = speedAttributes(button.effectiveAppearance());
  platform::Graphics& graphics = services_.graphics;
  const double right = graphics.sizeOfText(kSizingSample, attributes).width + 22;

  auto image =
      graphics.makeImage({right + 2, kImageHeight}, [&](platform::DrawingContext& context) {
        if (trayIcon) context.drawImage(*trayIcon, kIconRect);
        const double uploadWidth = graphics.sizeOfText(upload, attributes).width;
        const double downloadWidth = graphics.sizeOfText(download, attributes).width;
        context.drawText(upload, {right - uploadWidth, 11}, attributes);
        context.drawText(download, {right - downloadWidth, 1}, attributes);
      });
  image->setTemplate(false);
  button.setImage(image);
  button.setImagePosition(platform::ImagePosition::ImageOnly);
  button.setTitle("");
  // The same speeds as parts, for a desktop tray that shows the icon with a text label: the
  // padding that aligns them in the image would only push a label's text about.
  const auto unpadded = [](const std::string& speed) {
    return speed.substr(std::min(speed.find_first_not_of(' '), speed.size()));
  };
  button.setImageParts(trayIcon, unpadded(upload) + "  " + unpadded(download));
}

}  // namespace pelmar::tray
