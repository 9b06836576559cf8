/*
 * Stores the proxy journal as a JSON file and identifies the process that owns it. A process stamp
 * joins the PID with its start time and the boot ID, all read from /proc; ownStamp() takes it and
 * stillRuns() later compares it with what /proc says then. JournalFile is obtained through
 * forUser(), which fixes the path, and its write() and read() must agree on the same JSON layout.
 */
#include "proxy_settings/proxy_journal.h"

#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/data_directory.h"
#include "platform/value_json.h"

namespace pelmar::plugins::proxy {

namespace {

using nlohmann::json;

// write() stores this number and read() refuses a different one, so a layout that older code would
// misread needs a new number.
constexpr int kJournalVersion = 1;
// The person's settings fill a few kilobytes; anything near this is no journal of ours.
constexpr std::size_t kMaxJournalBytes = 1 << 20;
constexpr std::size_t kMaxProcFileBytes = 4096;

// The kernel ends the boot ID with a line feed. It is cut before the ID enters a stamp or is
// compared with one.
std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Field 22 of a /proc/PID/stat line, the process's start time; the name in field 2 may hold
// spaces and parentheses, so the fields are counted from its last ')'.
std::optional<std::string> startTimeIn(std::string_view stat) {
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(nameEnd + 1);
  // What follows the name starts at field 3, the state. Each pass drops the spaces before a field
  // and, unless it is field 22, the field itself, leaving the next space in place for the
  // following pass.
  for (int field = 3;; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const auto end = rest.find(' ');
    // Tested before the check for a missing space, so that field 22 still counts when it is the
    // last one on the line.
    if (field == 22) return std::string(rest.substr(0, end));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<std::string> startTime(platform::FileManager& files, std::int64_t pid) {
  auto stat =
      files.contentsOfRegularFile("/proc/" + std::to_string(pid) + "/stat", kMaxProcFileBytes);
  if (!stat) return std::nullopt;
  return startTimeIn(*stat);
}

std::string bootId(platform::FileManager& files) {
  auto boot = files.contentsOfRegularFile("/proc/sys/kernel/random/boot_id", kMaxProcFileBytes);
  return boot ? withoutLineEnd(*boot) : std::string();
}

json stampJson(const ProcessStamp& stamp) {
  return {{"pid", stamp.pid}, {"started", stamp.started}, {"boot", stamp.boot}};
}

}  // namespace

ProcessStamp ownStamp(platform::FileManager& files) {
  ProcessStamp stamp;
  // /proc/self/stat begins with this process's PID, which the FileManager cannot read from the
  // link /proc/self.
  if (auto stat = files.contentsOfRegularFile("/proc/self/stat", kMaxProcFileBytes)) {
    // Parsing stops at the space after the PID. If nothing can be read the PID stays 0, which
    // stillRuns() refuses.
    std::from_chars(stat->data(), stat->data() + stat->size(), stamp.pid);
    stamp.started = startTimeIn(*stat).value_or("");
  }
  stamp.boot = bootId(files);
  return stamp;
}

bool stillRuns(platform::FileManager& files, const ProcessStamp& stamp) {
  // The boot is compared first because start times count from boot: after a restart another
  // process could have the same PID and the same start time.
  if (stamp.pid <= 0 || stamp.boot != bootId(files)) return false;
  const auto started = startTime(files, stamp.pid);
  // A PID that was reused within the same boot shows a different start time, and a process that is
  // gone has no stat file to read.
  return started && *started == stamp.started;
}

std::optional<JournalFile> JournalFile::forUser(platform::FileManager& files,
                                                const platform::Environment& environment,
                                                const std::string& identifier) {
  const auto state = platform::userFolder(environment, "XDG_STATE_HOME", "/.local/state");
  if (!state) return std::nullopt;
  // As the application's other folders: an identifier that is no single folder name never
  // leads out of the state folder.
  return JournalFile(files, *state + "/" +
                                (platform::isSingleFolderName(identifier)
                                     ? identifier
                                     : std::string(platform::kFallbackBundleIdentifier)));
}

std::expected<std::optional<ProxyJournal>, std::string> JournalFile::read() {
  auto contents = files_->contentsOfRegularFile(path_, kMaxJournalBytes);
  if (!contents) {
    // A missing file is the normal case of no journal and gives an empty optional; other read
    // failures are errors, so the caller can tell the two apart.
    if (contents.error().code == ENOENT) return std::optional<ProxyJournal>();
    return std::unexpected(contents.error().message);
  }
  const auto parsed = platform::parseJson(*contents);
  const std::string unreadable = path_ + " is not a journal of the system proxy";
  if (!parsed || !parsed->is_object() || parsed->value("version", 0) != kJournalVersion) {
    return std::unexpected(unreadable);
  }
  // at() and get() throw when a member is missing or has the wrong type, and the handler turns
  // that into the same error as a wrong version.
  try {
    ProxyJournal journal;
    const json& set = parsed->at("set");
    journal.set.host = set.at("host").get<std::string>();
    journal.set.port = set.at("port").get<std::int64_t>();
    const json& owner = parsed->at("owner");
    journal.owner.pid = owner.at("pid").get<std::int64_t>();
    journal.owner.started = owner.at("started").get<std::string>();
    journal.owner.boot = owner.at("boot").get<std::string>();
    journal.gnome = parsed->at("gnome");
    // The member is optional: absent or not an object, it leaves journal.kde empty, which matches
    // write() leaving it out.
    if (const auto kde = parsed->find("kde"); kde != parsed->end() && kde->is_object()) {
      journal.kde = *kde;
    }
    return journal;
  } catch (const json::exception&) {
    return std::unexpected(unreadable);
  }
}

platform::Status JournalFile::write(const ProxyJournal& journal) {
  // The folder may not exist before the first write, so it is made before the file is replaced in
  // it.
  if (auto made = files_->createDirectory(folder_, /*withIntermediates=*/true); !made) {
    return made;
  }
  json out = {{"version", kJournalVersion},
              {"set", {{"host", journal.set.host}, {"port", journal.set.port}}},
              {"owner", stampJson(journal.owner)},
              {"gnome", journal.gnome}};
  if (journal.kde) out["kde"] = *journal.kde;
  // Mode 0600 lets only the user read the saved settings.
  return files_->replaceFileAtomically(path_, platform::dumpJson(out) + "\n", 0600);
}

// The result is dropped on purpose, so a caller does not learn whether a file was there or could
// be removed.
void JournalFile::remove() {
  (void)files_->removeItem(path_);
}

}  // namespace pelmar::plugins::proxy
