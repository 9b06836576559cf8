/*
 * Serves one PreferenceStore over the preferences channel. The handler passes a call to handle(),
 * which checks key and value first, because the store's set() does not, and then turns the store's
 * outcome into a reply. Each path replies exactly once; when keyOf() returns nullptr the reply has
 * already been sent, so its caller just returns.
 */
#include "shared_preferences/shared_preferences_plugin.h"

#include <string>

#include "platform/bundle.h"
#include "platform/data_directory.h"
#include "platform/files.h"
#include "platform/text.h"
#include "shared_preferences/preference_store.h"

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelReply;
using platform::Value;

ChannelError badArguments(std::string message) {
  return ChannelError{"BAD_ARGS", std::move(message), std::nullopt};
}

// `doing` is a verb that completes the sentence: "read" gives "cannot read the preferences: ...".
ChannelError storageFailed(const std::string& doing, const platform::Error& error) {
  return ChannelError{"STORAGE_FAILED", "cannot " + doing + " the preferences: " + error.message,
                      std::nullopt};
}

// The key of a call; nullptr (after answering BAD_ARGS) when there is none.
const std::string* keyOf(const ChannelCall& call, const ChannelReply& reply,
                         const std::string& shape) {
  const std::string* key = call.arguments.stringAt("key");
  if (key == nullptr) {
    reply(badArguments(call.method + " needs " + shape));
    return nullptr;
  }
  if (auto reason = unusableKeyReason(*key)) {
    reply(badArguments(*reason));
    return nullptr;
  }
  return key;
}

void handle(PreferenceStore& store, const ChannelCall& call, const ChannelReply& reply) {
  const std::string& method = call.method;
  if (method == "getAll") {
    auto values = store.values();
    if (!values) return reply(storageFailed("read", values.error()));
    return reply(Value(std::move(*values)));
  }
  // Each branch below either assigns `done` or returns, so the tests at the end judge the outcome
  // of a real store call.
  platform::Status done;
  if (method == "set") {
    const std::string* key = keyOf(call, reply, "{\"key\": string, \"value\": ...}");
    if (key == nullptr) return;
    const Value* value = call.arguments.find("value");
    // Only an absent value is caught here; an explicit null goes on to unstorableReason, whose
    // message names the kinds allowed.
    if (value == nullptr) return reply(badArguments("set needs {\"key\": string, \"value\": ...}"));
    if (auto reason = unstorableReason(*value)) return reply(badArguments(*reason));
    done = store.set(*key, *value);
  } else if (method == "remove") {
    const std::string* key = keyOf(call, reply, "{\"key\": string}");
    if (key == nullptr) return;
    done = store.remove(*key);
  } else if (method == "clear") {
    done = store.clear();
  } else {
    return reply(platform::ChannelNotImplemented{});
  }
  // The store's own error domain has a single code, kStoreFull, so the domain alone selects
  // STORE_FULL; a second code added there would get this answer too.
  if (!done && done.error().domain == kPreferencesErrorDomain) {
    return reply(ChannelError{"STORE_FULL", done.error().message, std::nullopt});
  }
  if (!done) return reply(storageFailed("save", done.error()));
  reply(Value(true));
}

}  // namespace

void SharedPreferencesPlugin::registerWithRegistrar(
    std::shared_ptr<platform::PluginRegistrar> registrar) {
  const auto dataDirectory =
      platform::applicationDataDirectory(registrar->fileManager(), registrar->bundle());
  // Nothing is read yet: the file is loaded on the first call, whose reply can report trouble.
  std::shared_ptr<PreferenceStore> store =
      dataDirectory ? std::make_shared<PreferenceStore>(registrar->fileManager(), *dataDirectory)
                    : nullptr;
  // The captured shared_ptr keeps the store alive after this function returns. The store refers to
  // the registrar's file manager, which has to outlive the handler.
  registrar->messenger().setMethodCallHandler(
      kPreferencesChannelName, [store](const ChannelCall& call, ChannelReply reply) {
        if (!store) {
          // Repeats the method names that handle() knows, so an unknown method gets the same
          // answer with or without a store. A new method has to be added in both places.
          if (call.method != "getAll" && call.method != "set" && call.method != "remove" &&
              call.method != "clear") {
            return reply(platform::ChannelNotImplemented{});
          }
          return reply(ChannelError{"UNAVAILABLE",
                                    "there is no data directory to keep preferences in "
                                    "(neither XDG_DATA_HOME nor HOME names one)",
                                    std::nullopt});
        }
        handle(*store, call, reply);
      });
}

}  // namespace pelmar::plugins
