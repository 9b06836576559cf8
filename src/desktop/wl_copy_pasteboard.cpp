#include "desktop/wl_copy_pasteboard.h"

namespace pelmar::desktop {

void WlCopyPasteboard::clearContents() {
  text_.reset();
}

bool WlCopyPasteboard::setString(const std::string& text, const std::string& type) {
  if (type != platform::kPasteboardTypeString) return false;
  text_ = text;
  if (text.find('\0') != std::string::npos) return false;
  platform::LaunchRequest request;
  request.executablePath = program_;
  // "--": a text that starts with a dash is text, not an option.
  request.arguments = {"--", text};
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Discard;
  request.standardError = platform::OutputMode::Discard;
  auto launched = processes_.launch(request);
  if (!launched) return false;
  copier_ = *launched;
  return true;
}

std::optional<std::string> WlCopyPasteboard::stringForType(const std::string& type) const {
  if (type != platform::kPasteboardTypeString) return std::nullopt;
  return text_;
}

}  // namespace pelmar::desktop
