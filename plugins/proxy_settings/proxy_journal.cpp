#include "proxy_settings/proxy_journal.h"

#include <cerrno>
#include <string_view>

#include "platform/value_json.h"

namespace pelmar::plugins::proxy {

namespace {

using nlohmann::json;

constexpr int kJournalVersion = 1;
// The person's settings fill a few kilobytes; anything near this is no journal of ours.
constexpr std::size_t kMaxJournalBytes = 1 << 20;
constexpr std::size_t kMaxProcFileBytes = 4096;

std::string variable(const platform::Environment& environment, const char* name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Field 22 of /proc/PID/stat, the process's start time; the name in field 2 may hold spaces
// and parentheses, so the fields are counted from its last ')'.
std::optional<std::string> startTime(platform::FileManager& files, std::int64_t pid) {
  auto stat =
      files.contentsOfRegularFile("/proc/" + std::to_string(pid) + "/stat", kMaxProcFileBytes);
  if (!stat) return std::nullopt;
  const auto nameEnd = stat->rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(nameEnd + 1);
  for (int field = 3;; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const auto end = rest.find(' ');
    if (field == 22) return std::string(rest.substr(0, end));
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::string bootId(platform::FileManager& files) {
  auto boot = files.contentsOfRegularFile("/proc/sys/kernel/random/boot_id", kMaxProcFileBytes);
  return boot ? withoutLineEnd(*boot) : std::string();
}

std::int64_t ownPid(platform::FileManager& files) {
  // The link /proc/self names this process's PID, which the FileManager does not read; its
  // stat file begins with it.
  auto stat = files.contentsOfRegularFile("/proc/self/stat", kMaxProcFileBytes);
  if (!stat) return 0;
  try {
    return std::stoll(*stat);
  } catch (...) {
    return 0;
  }
}

json stampJson(const ProcessStamp& stamp) {
  return {{"pid", stamp.pid}, {"started", stamp.started}, {"boot", stamp.boot}};
}

}  // namespace

ProcessStamp ownStamp(platform::FileManager& files) {
  ProcessStamp stamp;
  stamp.pid = ownPid(files);
  if (stamp.pid > 0) stamp.started = startTime(files, stamp.pid).value_or("");
  stamp.boot = bootId(files);
  return stamp;
}

bool stillRuns(platform::FileManager& files, const ProcessStamp& stamp) {
  if (stamp.pid <= 0 || stamp.boot != bootId(files)) return false;
  const auto started = startTime(files, stamp.pid);
  return started && *started == stamp.started;
}

std::optional<JournalFile> JournalFile::forUser(platform::FileManager& files,
                                                const platform::Environment& environment,
                                                const std::string& identifier) {
  // Relative paths in these variables are to be ignored, as the XDG base directories say.
  std::string state = variable(environment, "XDG_STATE_HOME");
  if (!state.starts_with('/')) {
    const std::string home = variable(environment, "HOME");
    if (!home.starts_with('/')) return std::nullopt;
    state = home + "/.local/state";
  }
  return JournalFile(files, state + "/" + identifier);
}

std::expected<std::optional<ProxyJournal>, std::string> JournalFile::read() {
  auto contents = files_->contentsOfRegularFile(path_, kMaxJournalBytes);
  if (!contents) {
    if (contents.error().code == ENOENT) return std::optional<ProxyJournal>();
    return std::unexpected(contents.error().message);
  }
  const auto parsed = platform::parseJson(*contents);
  const std::string unreadable = path_ + " is not a journal of the system proxy";
  if (!parsed || !parsed->is_object() || parsed->value("version", 0) != kJournalVersion) {
    return std::unexpected(unreadable);
  }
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
    if (const auto kde = parsed->find("kde"); kde != parsed->end() && kde->is_object()) {
      journal.kde = *kde;
    }
    return journal;
  } catch (const json::exception&) {
    return std::unexpected(unreadable);
  }
}

platform::Status JournalFile::write(const ProxyJournal& journal) {
  if (auto made = files_->createDirectory(folder_, /*withIntermediates=*/true); !made) {
    return made;
  }
  json out = {{"version", kJournalVersion},
              {"set", {{"host", journal.set.host}, {"port", journal.set.port}}},
              {"owner", stampJson(journal.owner)},
              {"gnome", journal.gnome}};
  if (journal.kde) out["kde"] = *journal.kde;
  return files_->replaceFileAtomically(path_, platform::dumpJson(out) + "\n", 0600);
}

void JournalFile::remove() {
  (void)files_->removeItem(path_);
}

}  // namespace pelmar::plugins::proxy
