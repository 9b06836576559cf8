/*
 * Maps method names on one channel to actions on the interface's window through a constant table.
 * handle looks the name up, fetches the current window and runs the entry with a Context, the
 * bundle of references through which entries read arguments, reach the window and reply. Entries
 * that take arguments check them before they change the window, and an entry replies once: with
 * null through done, with a value, or with BAD_ARGS.
 */
#include "window_manager/window_manager_plugin.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/application.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::Value;

// X11 keeps coordinates and sizes in 16 bits; anything beyond is no place on a screen.
constexpr std::int64_t kMaxCoordinate = 32767;

// Holds references only, so it is valid just for the call that built it; a callback kept for later
// must not capture it.
struct Context {
  platform::PluginRegistrar& registrar;
  platform::Window& window;
  const ChannelCall& call;
  const ChannelReply& reply;

  platform::NativeWindow& native() const { return window.nativeWindow(); }
  void badArguments(std::string_view shape) const {
    reply(ChannelError{"BAD_ARGS", call.method + " needs " + std::string(shape), std::nullopt});
  }
  std::optional<int> integer(const char* key, std::int64_t low) const {
    const Value* value = call.arguments.find(key);
    auto number = value ? value->asInt() : std::nullopt;
    // The range test comes before the cast, so the result fits an int. An absent, non-integer or
    // out-of-range value gives nothing: with low at 1, 0 and 32768 fail while 1 and 32767 pass.
    if (!number || *number < low || *number > kMaxCoordinate) return std::nullopt;
    return static_cast<int>(*number);
  }
  std::optional<bool> flag() const {
    const Value* value = call.arguments.find("value");
    return value ? value->asBool() : std::nullopt;
  }
};

using Method = void (*)(const Context&);

void done(const Context& c) {
  c.reply(Value());
}

void setBounds(const Context& c) {
  auto x = c.integer("x", -kMaxCoordinate);
  auto y = c.integer("y", -kMaxCoordinate);
  auto width = c.integer("width", 1);
  auto height = c.integer("height", 1);
  // All four are read before the window is touched, so one bad number leaves it where it was. An x
  // of -32767 passes, but a width of 0 is refused.
  if (!x || !y || !width || !height) {
    return c.badArguments(
        "{x, y, width, height}: integers, the size at least 1, none beyond 32767");
  }
  c.native().setBounds({*x, *y, *width, *height});
  done(c);
}

void setMinimumSize(const Context& c) {
  auto width = c.integer("width", 0);
  auto height = c.integer("height", 0);
  if (!width || !height) return c.badArguments("{width, height}: integers from 0 to 32767");
  c.native().setMinimumSize(*width, *height);
  done(c);
}

void getBounds(const Context& c) {
  const platform::WindowBounds bounds = c.native().bounds();
  c.reply(Value(platform::ValueMap{
      {"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}}));
}

void setTitle(const Context& c) {
  const std::string* title = c.call.arguments.stringAt("title");
  if (title == nullptr) return c.badArguments("{title: string}");
  c.window.setTitle(*title);
  done(c);
}

// The three switches that take {value: bool}.
template <void (*apply)(const Context&, bool)>
void withFlag(const Context& c) {
  auto value = c.flag();
  // Tests whether a value was given, not what it is: false is applied, and only a missing or
  // non-bool value is refused.
  if (!value) return c.badArguments("{value: bool}");
  apply(c, *value);
  done(c);
}

// The callback may run after this call, so it binds the registrar itself and not c, whose Context
// is gone by then.
void preventClose(const Context& c, bool prevent) {
  // The registrar outlives the window's handler: both live as long as the application.
  c.window.setPreventClose(prevent, [&registrar = c.registrar] {
    registrar.messenger().invokeMethod(kWindowChannelName, "close", Value());
  });
}

struct MethodEntry {
  std::string_view name;
  Method run;
};

// Lambdas without captures convert to Method, and the comma runs the action before done replies. A
// new method needs one row here; names are matched exactly, including case.
constexpr MethodEntry kMethods[] = {
    {"show", [](const Context& c) { c.window.makeKeyAndOrderFront(), done(c); }},
    {"focus", [](const Context& c) { c.native().focus(), done(c); }},
    {"hide", [](const Context& c) { c.window.orderOut(), done(c); }},
    {"close", [](const Context& c) { c.window.requestClose(), done(c); }},
    {"isVisible", [](const Context& c) { c.reply(Value(c.window.isVisible())); }},
    {"isFocused", [](const Context& c) { c.reply(Value(c.native().isFocused())); }},
    {"getBounds", getBounds},
    {"setBounds", setBounds},
    {"center", [](const Context& c) { c.native().center(), done(c); }},
    {"setMinimumSize", setMinimumSize},
    {"minimize", [](const Context& c) { c.native().minimize(), done(c); }},
    {"restore", [](const Context& c) { c.native().restore(), done(c); }},
    {"isMinimized", [](const Context& c) { c.reply(Value(c.native().isMinimized())); }},
    {"maximize", [](const Context& c) { c.native().maximize(), done(c); }},
    {"unmaximize", [](const Context& c) { c.native().unmaximize(), done(c); }},
    {"isMaximized", [](const Context& c) { c.reply(Value(c.native().isMaximized())); }},
    {"setTitle", setTitle},
    {"setAlwaysOnTop",
     withFlag<[](const Context& c, bool above) { c.native().setAlwaysOnTop(above); }>},
    {"setSkipTaskbar",
     withFlag<[](const Context& c, bool skip) { c.native().setSkipTaskbar(skip); }>},
    {"setPreventClose", withFlag<preventClose>},
    {"isPreventClose", [](const Context& c) { c.reply(Value(c.window.preventsClose())); }},
};

void handle(platform::PluginRegistrar& registrar, const ChannelCall& call,
            const ChannelReply& reply) {
  // Handled ahead of the table so that quitting works with no window.
  if (call.method == "destroy") {
    registrar.application().terminate();
    return reply(Value());
  }
  for (const MethodEntry& entry : kMethods) {
    if (entry.name != call.method) continue;
    // Fetched afresh for each call, and only after the name has matched, so an unknown method
    // answers not implemented rather than NO_WINDOW. The local shared_ptr keeps the window alive
    // while the entry uses the reference in Context.
    std::shared_ptr<platform::Window> window = registrar.viewWindow();
    if (!window) {
      return reply(ChannelError{"NO_WINDOW", "the interface is in no window", std::nullopt});
    }
    return entry.run(Context{registrar, *window, call, reply});
  }
  reply(platform::ChannelNotImplemented{});
}

}  // namespace

void WindowManagerPlugin::registerWithRegistrar(
    std::shared_ptr<platform::PluginRegistrar> registrar) {
  // The reference is taken first because the capture below moves registrar out of the parameter;
  // the handler then holds that share of ownership.
  platform::EngineMessenger& messenger = registrar->messenger();
  messenger.setMethodCallHandler(
      kWindowChannelName,
      [registrar = std::move(registrar)](const ChannelCall& call, ChannelReply reply) {
        handle(*registrar, call, reply);
      });
}

}  // namespace pelmar::plugins
