#pragma once

// The host's one sink for diagnostics: GLib's structured logging, under the log domain of the
// room that speaks (G_LOG_DOMAIN, "pelmar-app", "pelmar-desktop", ..., which each room's build
// defines). GLib's default writer sends a line to the journal when standard error is the
// journal's stream (a systemd user service), and to standard error otherwise, as
//   pelmar-app-Message: 12:00:00.000: pelmar: serving on /run/user/1000/pelmar/ui.sock
// Debug lines show only when G_MESSAGES_DEBUG names the domain (or "all"). This header brings in
// no GLib header, so that any room may speak through it.
//
//   PELMAR_LOG(Warning, "pelmar: the link is not opened: %s", reason.c_str());
//
// A text is one line without its "\n". Any thread.

namespace pelmar::system {

// Warning: something failed, and the host goes on without it. Message: what a person running
// the host wants to see (where it serves, what it waits for). Debug: what helps find a fault.
// None of them ends the program: GLib's critical and error levels, which can, are never used.
enum class LogLevel { Debug, Message, Warning };

[[gnu::format(printf, 6, 7)]] void logLine(const char* domain, LogLevel level, const char* file,
                                           int line, const char* function, const char* format, ...);

// Sends GLib's debug and info lines to standard error with every other one (GLib's default
// writer puts them on standard output), where a program's standard output is kept for what it
// prints for a caller. `programName`, when given, becomes GLib's program name, which warnings
// show as "(NAME:PID)"; the window program gives none and leaves that name to the window, whose
// class GTK takes from it. Called once, first thing in a program's main.
void startDiagnostics(const char* programName = nullptr);

}  // namespace pelmar::system

#define PELMAR_LOG(level, ...)                                                                   \
  ::pelmar::system::logLine(G_LOG_DOMAIN, ::pelmar::system::LogLevel::level, __FILE__, __LINE__, \
                            static_cast<const char*>(__func__), __VA_ARGS__)
