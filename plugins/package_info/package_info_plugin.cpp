/*
 * Answers getAll with four strings built from the bundle's metadata, read again at each call
 * rather than kept from registration.
 */
#include "package_info/package_info_plugin.h"
#include "platform/bundle.h"

#include <string>

namespace pelmar::plugins {

namespace {

using platform::ChannelCall;
using platform::ChannelReply;
using platform::Value;

// A metadata entry as text. A build number written as a JSON number is still a build number.
std::string infoText(const Value& info, const std::string& key) {
  const Value* entry = info.find(key);
  if (entry == nullptr) return "";
  if (const std::string* text = entry->asString()) return *text;
  // A build stored as the number 42 comes out as "42"; an entry that is neither text nor an
  // integer ends as the empty string.
  if (auto number = entry->asInt()) return std::to_string(*number);
  return "";
}

}  // namespace

void PackageInfoPlugin::registerWithRegistrar(
    std::shared_ptr<platform::PluginRegistrar> registrar) {
  // Fetched before the lambda below moves `registrar` away. The handler then holds a share of the
  // registrar, so it can still ask for the bundle when a call comes in.
  platform::EngineMessenger& messenger = registrar->messenger();
  messenger.setMethodCallHandler(
      kPackageInfoChannelName,
      [registrar = std::move(registrar)](const ChannelCall& call, ChannelReply reply) {
        if (call.method != "getAll") return reply(platform::ChannelNotImplemented{});
        const platform::Bundle& bundle = registrar->bundle();
        const Value info = bundle.infoDictionary();
        std::string identifier = bundle.bundleIdentifier().value_or("");
        // value_or replaces just a missing identifier; this catches one that is present but empty.
        if (identifier.empty()) identifier = platform::kFallbackBundleIdentifier;
        reply(Value(platform::ValueMap{{"appName", infoText(info, "name")},
                                       {"packageName", identifier},
                                       {"version", infoText(info, "version")},
                                       {"buildNumber", infoText(info, "build")}}));
      });
}

}  // namespace pelmar::plugins
