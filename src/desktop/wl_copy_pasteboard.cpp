#include "desktop/wl_copy_pasteboard.h"

#include <glib.h>

#include <csignal>

#include "system/log.h"

namespace pelmar::desktop {

namespace {

constexpr unsigned kLookEveryMilliseconds = 100;

}  // namespace

WlCopyPasteboard::~WlCopyPasteboard() {
  if (watch_ != 0) g_source_remove(watch_);
}

void WlCopyPasteboard::clearContents() {
  text_.reset();
}

bool WlCopyPasteboard::setString(const std::string& text, const std::string& type) {
  if (type != platform::kPasteboardTypeString) return false;
  text_ = text;
  if (text.find('\0') != std::string::npos) return false;
  if (copier_) {
    // Still waiting for the compositor: it would put its older text on the clipboard later.
    copier_->sendSignal(SIGTERM);
    copier_.reset();
  }
  platform::LaunchRequest request;
  request.executablePath = program_;
  // "--": a text that starts with a dash is text, not an option.
  request.arguments = {"--", text};
  request.standardInput = platform::InputMode::Empty;
  request.standardOutput = platform::OutputMode::Discard;
  request.standardError = platform::OutputMode::Pipe;
  auto launched = processes_.launch(request);
  if (!launched) {
    PELMAR_LOG(Warning, "pelmar: the text is not on the clipboard: %s",
               launched.error().message.c_str());
    return false;
  }
  copier_ = *launched;
  watch();
  return true;
}

std::optional<std::string> WlCopyPasteboard::stringForType(const std::string& type) const {
  if (type != platform::kPasteboardTypeString) return std::nullopt;
  return text_;
}

void WlCopyPasteboard::watch() {
  if (watch_ != 0) return;
  watch_ = g_timeout_add(
      kLookEveryMilliseconds,
      [](gpointer data) -> gboolean {
        auto& self = *static_cast<WlCopyPasteboard*>(data);
        if (self.copier_ && !settled(*self.copier_)) return G_SOURCE_CONTINUE;
        self.copier_.reset();
        self.watch_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

bool WlCopyPasteboard::settled(platform::Process& copier) {
  if (copier.isRunning()) return false;
  const std::shared_ptr<platform::OutputPipe> errors = copier.standardError();
  const int status = copier.terminationStatus().value_or(-1);
  if (status == 0) {
    // The copy of itself that serves the text holds the pipe on, and must never block on it.
    errors->discardInBackground();
    return true;
  }
  std::string said = errors->readAvailable(4096).value_or("");
  said = said.substr(0, said.find('\n'));
  PELMAR_LOG(Warning,
             "pelmar: the text is not on the clipboard: wl-copy failed (exit status %d)%s%s",
             status, said.empty() ? "" : ": ", said.c_str());
  return true;
}

}  // namespace pelmar::desktop
