/*
 * Turns a printf-style call into one structured GLib log entry that carries its source position,
 * and sets up where GLib's default writer sends its output.
 */
#include "system/log.h"

#include <glib.h>

#include <cstdarg>
#include <string>

namespace pelmar::system {

namespace {

GLogLevelFlags glibLevel(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return G_LOG_LEVEL_DEBUG;
    case LogLevel::Message:
      return G_LOG_LEVEL_MESSAGE;
    case LogLevel::Warning:
      return G_LOG_LEVEL_WARNING;
  }
  // Reached only by a value outside the enumeration, which is logged as an ordinary message.
  return G_LOG_LEVEL_MESSAGE;
}

}  // namespace

void logLine(const char* domain, LogLevel level, const char* file, int line, const char* function,
             const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The text is formatted once here and later passed through "%s", so percent signs in it are not
  // read as a format again.
  g_autofree char* text = g_strdup_vprintf(format, arguments);
  va_end(arguments);
  const std::string lineText = std::to_string(line);
  // The code's place goes to the journal as its CODE_* fields; standard error shows the text.
  g_log_structured(domain, glibLevel(level), "CODE_FILE", file, "CODE_LINE", lineText.c_str(),
                   "CODE_FUNC", function, "MESSAGE", "%s", text);
}

void startDiagnostics(const char* programName) {
  if (programName != nullptr) g_set_prgname(programName);
  g_log_writer_default_set_use_stderr(TRUE);
}

}  // namespace pelmar::system
