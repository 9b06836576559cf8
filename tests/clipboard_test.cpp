// The desktop's clipboard: a real X server (Xvfb) read by a real xclip, and wl-copy on a real
// weston read by wl-paste (and a stand-in wl-copy).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/wl_copy_pasteboard.h"
#include "desktop/x11_clipboard.h"
#include "os/posix_process.h"
#include "support/display_server.h"
#include "support/main_loop.h"
#include "support/test_support.h"
#include "support/weston.h"

namespace pelmar::testing {
namespace {

using platform::kPasteboardTypeString;

constexpr const char* kXclip = "/usr/bin/xclip";

// --- the X11 clipboard -------------------------------------------------------------------

struct X11Fixture {
  std::unique_ptr<DisplayServer> server = DisplayServer::start();
  std::unique_ptr<desktop::X11Clipboard> clipboard =
      server ? desktop::X11Clipboard::open(server->display()) : nullptr;

  // What xclip reads from the clipboard as `target`; nothing when xclip failed.
  std::optional<std::string> read(const std::string& target) {
    auto ran = runWhileServing(kXclip, {"-o", "-selection", "clipboard", "-t", target},
                               platform::Environment{{"DISPLAY", server->display()}});
    if (!ran || ran->status != 0) return std::nullopt;
    return ran->output;
  }
};

#define REQUIRE_X11(fixture)                                                          \
  if (!(fixture).server || !std::filesystem::exists(kXclip)) {                        \
    GTEST_SKIP() << "Xvfb and xclip are needed (scripts/install-deps installs them)"; \
  }                                                                                   \
  ASSERT_NE((fixture).clipboard, nullptr)

TEST(X11Clipboard, OtherClientsReadTheTextInEachForm) {
  X11Fixture x;
  REQUIRE_X11(x);
  const std::string exportText =
      "export https_proxy=http://127.0.0.1:12450 http_proxy=http://127.0.0.1:12450 "
      "all_proxy=socks5://127.0.0.1:12450";
  ASSERT_TRUE(x.clipboard->setString(exportText, kPasteboardTypeString));
  EXPECT_TRUE(x.clipboard->ownsSelection());
  EXPECT_EQ(x.read("UTF8_STRING"), exportText);
  EXPECT_EQ(x.read("STRING"), exportText);

  auto targets = x.read("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* target : {"UTF8_STRING", "STRING", "TARGETS"}) {
    EXPECT_NE(targets->find(target), std::string::npos) << *targets;
  }

  // STRING is Latin-1: é has a form there, an arrow has none.
  struct Case {
    std::string text;
    std::optional<std::string> asString;
  };
  const Case cases[] = {
      {"café", std::string("caf\xE9")},
      {" 1.5 M/s ↑", std::nullopt},
      {"-n not an option", std::string("-n not an option")},
  };
  for (const auto& [text, asString] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(x.clipboard->setString(text, kPasteboardTypeString));
    EXPECT_EQ(x.read("UTF8_STRING"), text);
    EXPECT_EQ(x.read("STRING"), asString);
  }
}

TEST(X11Clipboard, LosingTheSelectionOrTheDisplayKeepsTheText) {
  X11Fixture x;
  REQUIRE_X11(x);
  ASSERT_TRUE(x.clipboard->setString("ours", kPasteboardTypeString));

  // Another client copies: it serves the clipboard from now on, and nothing breaks here.
  TempDir root;
  writeFile(root / "theirs", "theirs");
  auto copied = runWhileServing(kXclip, {"-selection", "clipboard", "-i", root / "theirs"},
                                platform::Environment{{"DISPLAY", x.server->display()}});
  ASSERT_TRUE(copied);
  EXPECT_TRUE(
      runMainUntil([&] { return !x.clipboard->ownsSelection(); }, std::chrono::seconds(10)));
  EXPECT_EQ(x.clipboard->stringForType(kPasteboardTypeString), "ours");
  EXPECT_EQ(x.read("UTF8_STRING"), "theirs");

  // Taking it back works; then the display goes away, and the clipboard carries on in memory.
  ASSERT_TRUE(x.clipboard->setString("again", kPasteboardTypeString));
  EXPECT_EQ(x.read("UTF8_STRING"), "again");
  x.server->kill();
  EXPECT_TRUE(
      runMainUntil([&] { return !x.clipboard->ownsSelection(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(x.clipboard->setString("after", kPasteboardTypeString));
  EXPECT_EQ(x.clipboard->stringForType(kPasteboardTypeString), "after");
  x.clipboard->clearContents();
  EXPECT_EQ(x.clipboard->stringForType(kPasteboardTypeString), std::nullopt);
}

// TARGETS names only the forms a request will be answered with: STRING only for Latin-1 text,
// and no text form at all for a text too large for one reply (about 16 MiB on a server with
// big requests).
TEST(X11Clipboard, TargetsOfferOnlyWhatIsServed) {
  X11Fixture x;
  REQUIRE_X11(x);
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
    bool latin1;
  };
  const Case cases[] = {
      {"Latin-1", "café", true, true},
      {"beyond Latin-1", " 1.5 M/s ↑", true, false},
      {"too large", std::string(17 << 20, 'a'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(x.clipboard->setString(c.text, kPasteboardTypeString));
    auto targets = x.read("TARGETS");
    ASSERT_TRUE(targets);
    const auto lists = [&](const std::string& target) {
      return ("\n" + *targets).find("\n" + target + "\n") != std::string::npos;
    };
    EXPECT_TRUE(lists("TARGETS")) << *targets;
    EXPECT_EQ(lists("UTF8_STRING"), c.utf8) << *targets;
    EXPECT_EQ(lists("STRING"), c.latin1) << *targets;
    EXPECT_EQ(x.read("UTF8_STRING").has_value(), c.utf8);
    EXPECT_EQ(x.read("STRING").has_value(), c.latin1);
  }
}

// Clearing and setting at once (as the tray's export does) keeps the selection and offers the
// new text; clearing alone gives the selection up.
TEST(X11Clipboard, ClearingGivesTheSelectionUpUnlessNewTextFollows) {
  X11Fixture x;
  REQUIRE_X11(x);
  for (const char* text : {"one", "two", "three"}) {
    x.clipboard->clearContents();
    ASSERT_TRUE(x.clipboard->setString(text, kPasteboardTypeString));
    EXPECT_EQ(x.read("UTF8_STRING"), text);
    EXPECT_TRUE(x.clipboard->ownsSelection());
  }
  x.clipboard->clearContents();
  EXPECT_EQ(x.read("UTF8_STRING"), std::nullopt);
  EXPECT_TRUE(
      runMainUntil([&] { return !x.clipboard->ownsSelection(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(x.clipboard->setString("four", kPasteboardTypeString));
  EXPECT_EQ(x.read("UTF8_STRING"), "four");
}

// Another client takes the selection, and the host copies again before it has read that news:
// the notice is older than the host's new ownership and must not cost it the selection, which
// the server gives to the host.
TEST(X11Clipboard, ANoticeOlderThanTheOwnershipDoesNotCount) {
  X11Fixture x;
  REQUIRE_X11(x);
  ASSERT_TRUE(x.clipboard->setString("first", kPasteboardTypeString));
  // The server has handled the other client's request, and sent the host its notice.
  ASSERT_TRUE(takeClipboardElsewhere(x.server->display()));

  ASSERT_TRUE(x.clipboard->setString("second", kPasteboardTypeString));
  EXPECT_TRUE(x.clipboard->ownsSelection());
  EXPECT_EQ(x.read("UTF8_STRING"), "second");
  EXPECT_TRUE(x.clipboard->ownsSelection());
}

TEST(X11Clipboard, NoDisplayNoClipboard) {
  for (const std::string& display : {std::string(), std::string(":4097"), std::string("\0:0", 3)}) {
    EXPECT_EQ(desktop::X11Clipboard::open(display), nullptr) << display;
  }
}

// --- wl-copy ------------------------------------------------------------------------------

TEST(WlCopyPasteboard, HandsEachTextToWlCopyAsOneArgument) {
  TempDir root;
  const std::string record = root / "record";
  // A stand-in wl-copy: one line per argument.
  writeFile(root / "wl-copy", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n", 0755);
  platform::os::PosixProcessLauncher processes;
  desktop::WlCopyPasteboard pasteboard(processes, root / "wl-copy");

  ASSERT_TRUE(pasteboard.setString("-export a=1; $(rm -rf /)", kPasteboardTypeString));
  ASSERT_TRUE(eventually([&] { return recordLines(record).size() == 2; }));
  EXPECT_EQ(recordLines(record), (std::vector<std::string>{"--", "-export a=1; $(rm -rf /)"}));
  EXPECT_EQ(pasteboard.stringForType(kPasteboardTypeString), "-export a=1; $(rm -rf /)");

  // Text that cannot be an argument, or no wl-copy: the text stays here only.
  EXPECT_FALSE(pasteboard.setString(std::string("a\0b", 3), kPasteboardTypeString));
  EXPECT_EQ(pasteboard.stringForType(kPasteboardTypeString), std::string("a\0b", 3));
  desktop::WlCopyPasteboard missing(processes, root / "absent");
  EXPECT_FALSE(missing.setString("x", kPasteboardTypeString));
  EXPECT_EQ(missing.stringForType(kPasteboardTypeString), "x");
}

// What this process writes to its standard error while it lives, kept in a file.
class CapturedErrors {
 public:
  CapturedErrors() : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    writeFile(file_, "");
    std::FILE* out = std::fopen(file_.c_str(), "w");
    dup2(fileno(out), STDERR_FILENO);
    std::fclose(out);
  }
  ~CapturedErrors() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string text() const { return readFile(file_); }

 private:
  TempDir folder_;
  std::string file_ = folder_ / "stderr";
  int saved_;
};

// Whether standard error holds `line` once, as the end of a line: GLib's writer puts the log
// domain, the level and the time before the text.
bool saysOnce(const std::string& said, const std::string& line) {
  const auto at = said.find(line);
  return at != std::string::npos && (at == 0 || said[at - 1] == ' ') &&
         said.find(line, at + 1) == std::string::npos;
}

constexpr const char* kWlPaste = "/usr/bin/wl-paste";

#define REQUIRE_WESTON()                                                                       \
  if (!std::filesystem::exists(kWeston) || !std::filesystem::exists(desktop::kWlCopyPath) ||   \
      !std::filesystem::exists(kWlPaste)) {                                                    \
    GTEST_SKIP() << "weston and wl-clipboard are needed (scripts/install-deps installs them)"; \
  }

// wl-copy on a weston with a seat puts the text on the compositor's clipboard, where wl-paste
// reads it, each text in place of the one before; the main loop never waits for it.
TEST(WlCopyPasteboard, PutsEachTextOnTheCompositorsClipboard) {
  REQUIRE_WESTON();
  auto weston = Weston::start(Weston::Seat::Keyboard);
  ASSERT_NE(weston, nullptr) << "weston did not start";
  ScopedEnv runtime("XDG_RUNTIME_DIR", weston->runtimeFolder());
  ScopedEnv display("WAYLAND_DISPLAY", weston->socket());
  CapturedErrors errors;
  platform::os::PosixProcessLauncher processes;
  desktop::WlCopyPasteboard pasteboard(processes);
  const auto pasted = [&] {
    auto ran = runWhileServing(kWlPaste, {"--no-newline"}, weston->clientEnvironment());
    return ran && ran->status == 0 ? std::optional(ran->output) : std::nullopt;
  };
  for (const std::string text : {"export http_proxy=http://127.0.0.1:7890", "-n 香港 01\nline"}) {
    ASSERT_TRUE(pasteboard.setString(text, kPasteboardTypeString));
    EXPECT_TRUE(eventually([&] { return pasted() == text; }, std::chrono::seconds(30)))
        << pasted().value_or("<nothing>");
  }
  EXPECT_EQ(errors.text(), "");
}

// A wl-copy that fails is reported in one line on standard error with what it said: no
// compositor, a compositor without a seat, any wl-copy that exits non-zero. One that cannot
// start at all makes setString say false. The text stays readable here in every case.
TEST(WlCopyPasteboard, AFailedCopyIsReportedOnStandardError) {
  REQUIRE_WESTON();
  auto seatless = Weston::start(Weston::Seat::None);
  ASSERT_NE(seatless, nullptr) << "weston did not start";
  TempDir root;
  writeFile(root / "wl-copy", "#!/bin/sh\necho 'refused: '\"$2\" >&2\nexit 3\n", 0755);
  const struct {
    const char* what;
    std::string runtime;
    std::string display;
    std::string program;
    std::string reported;
  } cases[] = {
      {"no compositor", root.path(), "wayland-none", desktop::kWlCopyPath,
       "wl-copy failed (exit status 1): Failed to connect to a Wayland server"},
      {"no seat", seatless->runtimeFolder(), seatless->socket(), desktop::kWlCopyPath,
       "wl-copy failed (exit status 1): Missing a seat"},
      {"exits 3", root.path(), "wayland-none", root / "wl-copy",
       "wl-copy failed (exit status 3): refused: the text"},
  };
  platform::os::PosixProcessLauncher processes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv display("WAYLAND_DISPLAY", c.display);
    CapturedErrors errors;
    desktop::WlCopyPasteboard pasteboard(processes, c.program);
    EXPECT_TRUE(pasteboard.setString("the text", kPasteboardTypeString));
    const std::string line = "pelmar: the text is not on the clipboard: " + c.reported + "\n";
    EXPECT_TRUE(
        runMainUntil([&] { return saysOnce(errors.text(), line); }, std::chrono::seconds(30)))
        << errors.text();
    EXPECT_EQ(pasteboard.stringForType(kPasteboardTypeString), "the text");
  }

  CapturedErrors errors;
  desktop::WlCopyPasteboard missing(processes, root / "absent");
  EXPECT_FALSE(missing.setString("x", kPasteboardTypeString));
  EXPECT_NE(errors.text().find("pelmar: the text is not on the clipboard: "), std::string::npos)
      << errors.text();
  EXPECT_EQ(missing.stringForType(kPasteboardTypeString), "x");
}

}  // namespace
}  // namespace pelmar::testing
