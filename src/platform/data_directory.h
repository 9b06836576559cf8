#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process.h"

namespace pelmar::platform {

// Whether an application identifier can name the data folder: exactly one path component, so
// neither empty, "." nor "..", and holding no "/" and no NUL.
bool isSingleFolderName(std::string_view identifier);

// The one rule for where the application keeps its files, used by everything that builds a
// path there (the core, the stray-core sweeps, the preferences): the first application-support
// directory joined with the bundle identifier. The fallback identifier stands in when the
// bundle names none, or one that is not a single folder name (the host refuses those at start;
// this keeps any other caller inside the support directory). Nothing when there is no
// application-support directory.
std::optional<std::string> applicationDataDirectory(FileManager& fileManager, const Bundle& bundle);

// One of the user's XDG folders: the variable `xdgVariable` when it holds an absolute path, else
// HOME followed by `underHome`; nothing when neither is absolute (relative paths in these
// variables are to be ignored, as the XDG base directories say).
std::optional<std::string> userFolder(const Environment& environment, const char* xdgVariable,
                                      const char* underHome);

}  // namespace pelmar::platform
