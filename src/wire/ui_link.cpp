/*
 * Turns window options, bounds, window state and the screen list into platform::Value trees, and
 * reads such trees back into structs. Each writer's keys are the ones its reader looks up, so a
 * key renamed on one side must be renamed on the other. Readers check what arrives: unusable
 * bounds refuse the whole value, while a missing flag or text becomes false or empty. fitToScreens
 * is plain geometry on the structs, meant for bounds and screens that may not match. Nothing is
 * kept between calls.
 */
#include "wire/ui_link.h"

#include <algorithm>

namespace pelmar::wire {

using platform::Value;
using platform::ValueList;
using platform::ValueMap;

namespace {

// An absent key and an entry that is no boolean both read as false, so a reader never fails over a
// flag.
bool flag(const Value& value, const char* key) {
  const Value* entry = value.find(key);
  return entry != nullptr && entry->asBool().value_or(false);
}

std::string text(const Value& value, const char* key) {
  const std::string* entry = value.stringAt(key);
  return entry != nullptr ? *entry : std::string();
}

// Keeps "not given" apart from "given but empty", which text() merges into an empty string.
std::optional<std::string> optionalText(const Value& value, const char* key) {
  const std::string* entry = value.stringAt(key);
  return entry != nullptr ? std::optional<std::string>(*entry) : std::nullopt;
}

Value rectangle(const int (&r)[4]) {
  return ValueList{r[0], r[1], r[2], r[3]};
}

// Anything but a list of exactly four leaves `r` as the caller had it. Within such a list an
// element that is no integer becomes 0: [1, 2, "a", 4] reads as 1, 2, 0, 4.
void readRectangle(const Value* value, int (&r)[4]) {
  if (value == nullptr || value->asList() == nullptr || value->asList()->size() != 4) return;
  for (int i = 0; i < 4; ++i) {
    r[i] = static_cast<int>((*value->asList())[static_cast<std::size_t>(i)].asInt().value_or(0));
  }
}

}  // namespace

Value windowOptionsValue(const platform::MainWindowOptions& options) {
  ValueList searched;
  for (const std::string& folder : options.source.searched) searched.emplace_back(folder);
  ValueMap source{{"searched", std::move(searched)}};
  // Written only when set, so that optionalText() finds no key on the other side and gives nothing
  // rather than an empty string.
  if (options.source.folder) source["folder"] = *options.source.folder;
  if (options.source.developmentUrl) source["developmentUrl"] = *options.source.developmentUrl;
  return ValueMap{{"applicationId", options.applicationId}, {"title", options.title},
                  {"bounds", boundsValue(options.bounds)},  {"source", std::move(source)},
                  {"devtools", options.devtools},           {"dataFolder", options.dataFolder},
                  {"cacheFolder", options.cacheFolder},     {"iconPath", options.iconPath}};
}

std::optional<platform::MainWindowOptions> windowOptionsFrom(const Value& value) {
  const Value* source = value.find("source");
  auto bounds = boundsFrom(value.find("bounds"));
  // `source` and `bounds` are required, and `source` is dereferenced below, so this test has to
  // come first. The remaining keys may be missing.
  if (value.asMap() == nullptr || source == nullptr || source->asMap() == nullptr || !bounds) {
    return std::nullopt;
  }
  platform::MainWindowOptions options;
  options.applicationId = text(value, "applicationId");
  options.title = text(value, "title");
  options.bounds = *bounds;
  options.source.folder = optionalText(*source, "folder");
  options.source.developmentUrl = optionalText(*source, "developmentUrl");
  if (const Value* searched = source->find("searched"); searched && searched->asList()) {
    for (const Value& folder : *searched->asList()) {
      // An entry that is no string is skipped, so the list read can be shorter than the one sent.
      if (folder.asString()) options.source.searched.push_back(*folder.asString());
    }
  }
  options.devtools = flag(value, "devtools");
  options.dataFolder = text(value, "dataFolder");
  options.cacheFolder = text(value, "cacheFolder");
  options.iconPath = text(value, "iconPath");
  return options;
}

Value boundsValue(platform::WindowBounds bounds) {
  return ValueMap{
      {"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}};
}

std::optional<platform::WindowBounds> boundsFrom(const Value* value) {
  if (value == nullptr) return std::nullopt;
  // The limit of 1,048,576 either way also keeps later sums within int: x + width in fitToScreens
  // is at most 2,097,152 for bounds read here.
  auto number = [value](const char* key) -> std::optional<int> {
    const Value* entry = value->find(key);
    auto n = entry != nullptr ? entry->asInt() : std::nullopt;
    if (!n || *n < -(1 << 20) || *n > (1 << 20)) return std::nullopt;
    return static_cast<int>(*n);
  };
  auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return platform::WindowBounds{*x, *y, *width, *height};
}

// Example: {1800, 100, 800, 600} with screens {0, 0, 1920, 1080} and {1920, 0, 1280, 1024}. The
// overlaps are 120 × 600 = 72,000 and 680 × 600 = 408,000, so the second screen is taken; x is
// raised to 1920, y stays 100 and the size is kept.
platform::WindowBounds fitToScreens(platform::WindowBounds bounds,
                                    const std::vector<platform::Screen>& screens) {
  const platform::Screen* best = nullptr;
  // Below any real overlap, so the first usable screen is taken even at 0. Starting at 0 would
  // leave `best` null for a window off every screen, and it would be returned where it is.
  long long bestOverlap = -1;
  for (const platform::Screen& screen : screens) {
    const int* area = screen.visibleFrame;
    // A screen without a usable area must not be chosen: the window would be shrunk to its zero or
    // negative size.
    if (area[2] <= 0 || area[3] <= 0) continue;
    const long long width =
        std::min(bounds.x + bounds.width, area[0] + area[2]) - std::max(bounds.x, area[0]);
    const long long height =
        std::min(bounds.y + bounds.height, area[1] + area[3]) - std::max(bounds.y, area[1]);
    // Both sides are tested because two gaps are both negative and would multiply to a false
    // overlap: -100 × -50 = 5000.
    const long long overlap = width > 0 && height > 0 ? width * height : 0;
    // The primary screen comes first, and wins when the window overlaps none.
    if (overlap > bestOverlap) {
      best = &screen;
      bestOverlap = overlap;
    }
  }
  if (best == nullptr) return bounds;
  const int* area = best->visibleFrame;
  platform::WindowBounds out = bounds;
  // The size is settled before the position. With it no larger than the area, the upper limit
  // given to std::clamp below cannot fall under the lower one, which std::clamp requires.
  out.width = std::min(bounds.width, area[2]);
  out.height = std::min(bounds.height, area[3]);
  out.x = std::clamp(bounds.x, area[0], area[0] + area[2] - out.width);
  out.y = std::clamp(bounds.y, area[1], area[1] + area[3] - out.height);
  return out;
}

Value windowStateValue(const UiWindowState& state) {
  return ValueMap{{"visible", state.visible},
                  {"focused", state.focused},
                  {"minimized", state.minimized},
                  {"maximized", state.maximized},
                  {"bounds", boundsValue(state.bounds)},
                  {"applied", state.applied}};
}

std::optional<UiWindowState> windowStateFrom(const Value& value) {
  auto bounds = boundsFrom(value.find("bounds"));
  const Value* applied = value.find("applied");
  // `applied` is required, unlike the flags: without it the host could not tell whether the state
  // is stale.
  if (!bounds || applied == nullptr || !applied->asInt()) return std::nullopt;
  return UiWindowState{flag(value, "visible"),
                       flag(value, "focused"),
                       flag(value, "minimized"),
                       flag(value, "maximized"),
                       *bounds,
                       *applied->asInt()};
}

Value screensValue(const std::vector<platform::Screen>& screens) {
  ValueList out;
  for (const platform::Screen& screen : screens) {
    out.emplace_back(ValueMap{{"name", screen.name},
                              {"frame", rectangle(screen.frame)},
                              {"visibleFrame", rectangle(screen.visibleFrame)},
                              {"scaleFactor", platform::Float{screen.scaleFactor}},
                              {"primary", screen.primary}});
  }
  return out;
}

// The order of the list is kept, since fitToScreens favours earlier screens on a tie. Entries that
// are no map are dropped, and a value that is no list gives no screens.
std::vector<platform::Screen> screensFrom(const Value& value) {
  std::vector<platform::Screen> out;
  if (value.asList() == nullptr) return out;
  for (const Value& entry : *value.asList()) {
    if (entry.asMap() == nullptr) continue;
    platform::Screen screen;
    screen.name = text(entry, "name");
    readRectangle(entry.find("frame"), screen.frame);
    readRectangle(entry.find("visibleFrame"), screen.visibleFrame);
    if (const Value* scale = entry.find("scaleFactor")) {
      // A whole number is accepted as well: 2 and 2.0 both give 2, and a value that is no number
      // gives 1. Without the key the screen keeps its initial factor.
      screen.scaleFactor = scale->asFloat().value_or(scale->asInt().value_or(1));
    }
    screen.primary = flag(entry, "primary");
    out.push_back(std::move(screen));
  }
  return out;
}

}  // namespace pelmar::wire
