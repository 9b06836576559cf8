/*
 * Walks a fixed list of plugins, asking the registry for a registrar under the plugin's class name
 * and passing it to that plugin's registerWithRegistrar. No call uses the result of another;
 * AutostartPlugin alone also takes the host's own path.
 */
#include "app/generated_plugin_registrant.h"

#include "app/linux_services.h"
#include "autostart/autostart_plugin.h"
#include "package_info/package_info_plugin.h"
#include "proxy_settings/proxy_settings_plugin.h"
#include "screen_info/screen_info_plugin.h"
#include "shared_preferences/shared_preferences_plugin.h"
#include "system_tray/tray_plugin.h"
#include "url_opener/url_opener_plugin.h"
#include "web_view/web_view_plugin.h"
#include "window_manager/window_manager_plugin.h"

namespace pelmar::app {

void RegisterGeneratedPlugins(platform::HostPluginRegistry& registry) {
  const auto executable = hostExecutablePath();
  // The path becomes a plain string here, and an unreadable path becomes nullopt, so the plugin is
  // still registered and learns that no path is known.
  plugins::AutostartPlugin::registerWithRegistrar(
      registry.registrarForPlugin("AutostartPlugin"),
      executable ? std::optional(executable->string()) : std::nullopt);
  plugins::PackageInfoPlugin::registerWithRegistrar(
      registry.registrarForPlugin("PackageInfoPlugin"));
  plugins::ProxySettingsPlugin::registerWithRegistrar(
      registry.registrarForPlugin("ProxySettingsPlugin"));
  plugins::ScreenInfoPlugin::registerWithRegistrar(registry.registrarForPlugin("ScreenInfoPlugin"));
  plugins::SharedPreferencesPlugin::registerWithRegistrar(
      registry.registrarForPlugin("SharedPreferencesPlugin"));
  plugins::TrayPlugin::registerWithRegistrar(registry.registrarForPlugin("TrayPlugin"));
  plugins::UrlOpenerPlugin::registerWithRegistrar(registry.registrarForPlugin("UrlOpenerPlugin"));
  plugins::WebViewPlugin::registerWithRegistrar(registry.registrarForPlugin("WebViewPlugin"));
  // WebViewPlugin sorts before WindowManagerPlugin because "We" precedes "Wi"; a new plugin finds
  // its place by the same comparison.
  plugins::WindowManagerPlugin::registerWithRegistrar(
      registry.registrarForPlugin("WindowManagerPlugin"));
}

}  // namespace pelmar::app
