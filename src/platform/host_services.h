#pragma once

namespace pelmar::platform {

class Application;
class Bundle;
class Dispatch;
class FileManager;
class Graphics;
class Notifications;
class Pasteboard;
class ProcessLauncher;
class ScriptRunner;
class Screens;
class StatusBar;
class WebViews;

// Everything of the machine that the host's components reach, each through its interface. The
// composition root builds one set (the running host's from its options; a test's or a
// benchmark's with their own replacements) and hands it down; a component keeps the ones it
// uses. The services outlive every component they are handed to.
struct HostServices {
  Application& application;
  const Bundle& bundle;
  FileManager& fileManager;
  ProcessLauncher& processes;
  Dispatch& dispatch;
  ScriptRunner& scripts;
  StatusBar& statusBar;
  Graphics& graphics;
  Pasteboard& pasteboard;
  // The desktop's screens and web-view windows; none in the headless host.
  Screens& screens;
  WebViews& webViews;
  // The desktop's notifications; in memory without a session bus.
  Notifications& notifications;
};

}  // namespace pelmar::platform
