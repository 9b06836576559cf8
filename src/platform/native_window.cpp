/*
 * Checks activation tokens and keeps an in-memory window's state as plain flags and bounds. Hidden
 * windows gain no focus: focusing and restoring both test visibility first. Each size passes
 * through one clamp against the minimum.
 */
#include "platform/native_window.h"

#include <algorithm>

namespace pelmar::platform {

bool isUsableActivationToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxActivationTokenLength) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

void InMemoryWindow::show() {
  visible_ = true;
  focused_ = true;
  minimized_ = false;
}

void InMemoryWindow::hide() {
  visible_ = false;
  focused_ = false;
}

void InMemoryWindow::focus() {
  if (visible_) focused_ = true;
}

void InMemoryWindow::setBounds(WindowBounds bounds) {
  bounds.width = std::max(bounds.width, minimumWidth_);
  bounds.height = std::max(bounds.height, minimumHeight_);
  bounds_ = bounds;
}

void InMemoryWindow::setMinimumSize(int width, int height) {
  minimumWidth_ = std::max(width, 0);
  minimumHeight_ = std::max(height, 0);
  // Reapplies the current bounds so a raised minimum takes effect at once: a width of 800 under a
  // new minimum of 900 becomes 900.
  setBounds(bounds_);
}

void InMemoryWindow::minimize() {
  minimized_ = true;
  focused_ = false;
}

void InMemoryWindow::restore() {
  minimized_ = false;
  if (visible_) focused_ = true;
}

}  // namespace pelmar::platform
