/*
 * Turns a traffic snapshot into what the status button shows. updateTraffic formats the two counts
 * and gives the button a callback that draws icon and speeds into one image, then the same pieces
 * as separate parts. The callback owns copies of the texts and attributes and shares the icon, but
 * refers to the graphics service, which must outlive it.
 */
#include <algorithm>

#include "platform/text.h"
#include "tray/native_tray_manager.h"
#include "tray/speed_format.h"

namespace pelmar::tray {

using platform::Value;

namespace {

constexpr platform::Rect kIconRect{0, 2, 18, 18};
constexpr double kImageHeight = 22;
// The image width is measured from this fixed text, not from the current speeds, so the item keeps
// its width while the digits change.
constexpr const char* kSizingSample = "9999 M/s ↑";

platform::TextAttributes speedAttributes(platform::Appearance appearance) {
  return {platform::Font{8.0, /*bold=*/true, /*monospacedDigits=*/true},
          appearance == platform::Appearance::DarkAqua ? platform::Color::white()
                                                       : platform::Color::black()};
}

// A missing key or a value that is not an integer counts as 0.
std::int64_t countAt(const Value& traffic, const char* key) {
  const Value* entry = traffic.find(key);
  return entry ? entry->asInt().value_or(0) : 0;
}

}  // namespace

void NativeTrayManager::updateTraffic(const Value& traffic) {
  const std::int64_t up = countAt(traffic, "up");
  const std::int64_t down = countAt(traffic, "down");
  if (!statusItem || !statusItem->button()) return;
  platform::StatusBarButton& button = *statusItem->button();

  const std::string upload = formatSpeed(up) + kUploadSuffix;
  const std::string download = formatSpeed(down) + kDownloadSuffix;
  button.setImage([&graphics = services_.graphics, icon = trayIcon, upload, download,
                   attributes = speedAttributes(button.effectiveAppearance())] {
    // If the sample measures 50, right is 72 and the image 74 wide: the icon ends at 18, a text as
    // wide as the sample starts at 22, and 2 remain as margin.
    const double right = graphics.sizeOfText(kSizingSample, attributes).width + 22;
    auto image =
        graphics.makeImage({right + 2, kImageHeight}, [&](platform::DrawingContext& context) {
          if (icon) context.drawImage(*icon, kIconRect);
          const double uploadWidth = graphics.sizeOfText(upload, attributes).width;
          const double downloadWidth = graphics.sizeOfText(download, attributes).width;
          context.drawText(upload, {right - uploadWidth, 11}, attributes);
          context.drawText(download, {right - downloadWidth, 1}, attributes);
        });
    // The text colour already follows the appearance, and a template image would be recoloured by
    // the system.
    image->setTemplate(false);
    return image;
  });
  button.setImagePosition(platform::ImagePosition::ImageOnly);
  button.setTitle("");
  // The same speeds as parts, for a desktop tray that shows the icon with a text label: the
  // padding that aligns them in the image would only push a label's text about.
  const auto unpadded = [](const std::string& speed) {
    // The min turns "nothing but spaces" (npos) into an empty text, where substr would throw.
    return speed.substr(std::min(speed.find_first_not_of(' '), speed.size()));
  };
  button.setImageParts(trayIcon, unpadded(upload) + "  " + unpadded(download));
}

}  // namespace pelmar::tray
