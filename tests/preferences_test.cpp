// The preferences store: typed values in its file, its bound, storage trouble and damaged or
// odd files, in process and through the running host across restarts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "shared_preferences/preference_store.h"
#include "shared_preferences/shared_preferences_plugin.h"
#include "support/host_harness.h"
#include "support/plugin_bench.h"

namespace pelmar::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Float;
using platform::ReplyValue;
using platform::Value;
using platform::ValueList;
using platform::ValueMap;

// --- preferences -----------------------------------------------------------------------------

const ValueMap kTypedValues = {
    {"count", 42},
    {"big", std::numeric_limits<std::int64_t>::min()},
    {"ratio", Float{0.1}},
    {"whole", Float{2.0}},
    {"name", "héllo \"wörld\""},
    {"enabled", false},
    {"tags", ValueList{Value("a"), Value("b")}},
    {"none", ValueList{}},
    {"", "the empty key"},
};

// The same nine entries are checked along three paths: getAll from the running plugin, the raw
// JSON text on disk, and a second store that knows nothing but the file. The last one shows that
// the kinds come from the file and not from memory.
TEST(PluginPreferences, TypedValuesAreKeptInTheFile) {
  PluginBench bench;
  plugins::SharedPreferencesPlugin::registerWithRegistrar(bench.registrar());
  const std::string file = bench.dataHome + "/com.pelmar.bench/preferences.json";
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "getAll"), ValueMap{}));
  EXPECT_FALSE(fs::exists(file));  // reading creates nothing

  // One call per entry, so the file grows over nine writes and the comparisons below also show
  // that a later set keeps the earlier entries. The empty key is an ordinary key here.
  for (const auto& [key, value] : kTypedValues) {
    EXPECT_TRUE(repliedValue(
        bench.call("pelmar/preferences", "set", ValueMap{{"key", key}, {"value", value}}), true));
  }
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "getAll"), kTypedValues));

  // The file names each value's kind, and is the user's alone.
  const json stored = json::parse(readFile(file));
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["values"]["whole"], json({{"type", "float"}, {"value", 2.0}}));
  // json compares 2 and 2.0 as equal, so the comparison above would pass for an integer too. This
  // line pins the stored number as a float.
  EXPECT_TRUE(stored["values"]["whole"]["value"].is_number_float());
  EXPECT_EQ(stored["values"]["count"], json({{"type", "int"}, {"value", 42}}));
  // In nested braces json reads a list as an object when its elements are all pairs that start
  // with a string, and otherwise as an array. So the outer list becomes an object and {"a", "b"}
  // an array of two strings.
  EXPECT_EQ(stored["values"]["tags"], json({{"type", "stringList"}, {"value", {"a", "b"}}}));
  EXPECT_EQ(fileMode(file), 0600u);

  // Another store over the same file, as after a restart, reads the same typed values.
  plugins::PreferenceStore reread(bench.host.files, bench.dataHome + "/com.pelmar.bench");
  EXPECT_EQ(reread.values(), kTypedValues);

  ValueMap rest = kTypedValues;
  rest.erase("count");
  EXPECT_TRUE(
      repliedValue(bench.call("pelmar/preferences", "remove", ValueMap{{"key", "count"}}), true));
  // Removing a key that is already gone also answers true: the reply says that the key is absent
  // now, not that it was there before.
  EXPECT_TRUE(
      repliedValue(bench.call("pelmar/preferences", "remove", ValueMap{{"key", "count"}}), true));
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "getAll"), rest));
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "clear"), true));
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "getAll"), ValueMap{}));
  // A new store has to go to the file, so this shows that clear reached the disk and not just the
  // plugin's memory.
  EXPECT_EQ(
      plugins::PreferenceStore(bench.host.files, bench.dataHome + "/com.pelmar.bench").values(),
      ValueMap{});
  // Only the file itself is left: no temporary files.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()),
      1);
}

TEST(PluginPreferences, BadArgumentsChangeNothing) {
  PluginBench bench;
  plugins::SharedPreferencesPlugin::registerWithRegistrar(bench.registrar());
  // "\xff" and "\xc3" are not valid UTF-8; the second starts a two-byte character that is cut
  // short. Keys with a NUL need an explicit length, or the string would end at "k" and be a valid
  // key. The long list goes past the bound through its JSON text: n items "ab" hold 2n bytes, but
  // with quotes, commas and brackets they take 4n + (n - 1) + 2 = 5n + 1, more than the 4n
  // allowed.
  const std::pair<std::string, Value> cases[] = {
      {"set", Value()},
      {"set", ValueList{Value("key"), Value(1)}},
      {"set", ValueMap{{"value", 1}}},
      {"set", ValueMap{{"key", 1}, {"value", 1}}},
      {"set", ValueMap{{"key", "k"}}},
      {"set", ValueMap{{"key", "k"}, {"value", Value()}}},
      {"set", ValueMap{{"key", "k"}, {"value", ValueMap{{"a", 1}}}}},
      {"set", ValueMap{{"key", "k"}, {"value", ValueList{Value("a"), Value(1)}}}},
      {"set", ValueMap{{"key", "k"}, {"value", Float{std::nan("")}}}},
      {"set", ValueMap{{"key", "k"}, {"value", Float{INFINITY}}}},
      {"set", ValueMap{{"key", "k"}, {"value", "\xff"}}},
      {"set", ValueMap{{"key", "\xc3"}, {"value", 1}}},
      {"set", ValueMap{{"key", std::string("k\0.ignored", 10)}, {"value", 1}}},
      {"set", ValueMap{{"key", std::string(plugins::kMaxKeyBytes + 1, 'k')}, {"value", 1}}},
      // The quotes take the JSON text one byte past the bound.
      {"set", ValueMap{{"key", "k"}, {"value", std::string(plugins::kMaxValueBytes - 1, 'v')}}},
      {"set",
       ValueMap{{"key", "k"}, {"value", ValueList(plugins::kMaxValueBytes / 4, Value("ab"))}}},
      {"remove", Value()},
      {"remove", ValueMap{{"key", true}}},
      {"remove", ValueMap{{"key", std::string("k\0", 2)}}},
  };
  for (const auto& [method, arguments] : cases) {
    SCOPED_TRACE(method + " " + describe(arguments));
    EXPECT_TRUE(repliedErrorCode(bench.call("pelmar/preferences", method, arguments), "BAD_ARGS"));
  }
  // An unknown method is told apart from bad arguments to a known one.
  EXPECT_TRUE(notImplemented(bench.call("pelmar/preferences", "getString")));
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "getAll"), ValueMap{}));
  // Not even the directory appears, so a refused call must fail before it prepares any storage.
  // One check after the loop covers all the cases, since they share a bench.
  EXPECT_FALSE(fs::exists(bench.dataHome + "/com.pelmar.bench"));
}

// The store stops growing at its bound, so whatever it holds can always be read back.
TEST(PluginPreferences, AFullStoreRefusesMoreAndChangesNothing) {
  PluginBench bench;
  plugins::SharedPreferencesPlugin::registerWithRegistrar(bench.registrar());
  const std::string file = bench.dataHome + "/com.pelmar.bench/preferences.json";
  // The largest key and value there may be.
  const std::string largest(plugins::kMaxValueBytes - 2, 'v');
  auto set = [&](const std::string& key) {
    return bench.call("pelmar/preferences", "set", ValueMap{{"key", key}, {"value", largest}});
  };
  // The test's own record of what was accepted, compared with getAll once the store is full.
  ValueMap stored;
  // The set call is the loop's condition: the body runs after a value was accepted, and the first
  // refusal ends the loop.
  for (int i = 0; repliedValue(set(std::to_string(i)), true); ++i) {
    stored.emplace(std::to_string(i), largest);
    // Stops the test if the bound does not hold; otherwise the loop would go on until memory or
    // disk ran out.
    ASSERT_LT(i, 16);
  }
  // If the store's bound is n times the value's, n such values would fill it with their JSON text
  // alone. Keys, type names and braces need room as well, so n - 1 fit.
  EXPECT_EQ(stored.size(), plugins::kMaxStoreBytes / plugins::kMaxValueBytes - 1);
  const std::string before = readFile(file);
  // The bound applies to the file's whole text. A longer file would be set aside as damaged at the
  // next load, as DamagedFilesAreKeptAside shows.
  EXPECT_LE(before.size(), plugins::kMaxStoreBytes);
  EXPECT_TRUE(repliedErrorCode(set("one more"), "STORE_FULL"));
  EXPECT_EQ(readFile(file), before);
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "getAll"), stored));

  // Room made is room to use; the longest key fits as well.
  EXPECT_TRUE(
      repliedValue(bench.call("pelmar/preferences", "remove", ValueMap{{"key", "0"}}), true));
  // The new key is far longer than the "0" it replaces, so the room left beside the values must be
  // enough for it. One byte more would be BAD_ARGS.
  EXPECT_TRUE(repliedValue(set(std::string(plugins::kMaxKeyBytes, 'k')), true));
}

// A change that cannot be written must not show in memory either, or clients would see values that
// are lost at the next start.
TEST(PluginPreferences, StorageTroubleIsReportedAndChangesNothing) {
  PluginBench bench;
  plugins::SharedPreferencesPlugin::registerWithRegistrar(bench.registrar());
  ASSERT_TRUE(repliedValue(
      bench.call("pelmar/preferences", "set", ValueMap{{"key", "kept"}, {"value", 1}}), true));
  // The data directory turns into a file: nothing can be written there any more.
  fs::remove_all(bench.dataHome + "/com.pelmar.bench");
  // Creating anything below a path that is a regular file fails for root too, which taking away
  // permissions would not ensure.
  writeFile(bench.dataHome + "/com.pelmar.bench", "in the way");
  EXPECT_TRUE(repliedErrorCode(
      bench.call("pelmar/preferences", "set", ValueMap{{"key", "lost"}, {"value", 2}}),
      "STORAGE_FAILED"));
  EXPECT_TRUE(repliedErrorCode(bench.call("pelmar/preferences", "clear"), "STORAGE_FAILED"));
  // The file is gone by now, so this answer comes from memory: the failed set added nothing and
  // the failed clear dropped nothing.
  EXPECT_TRUE(repliedValue(bench.call("pelmar/preferences", "getAll"), ValueMap{{"kept", 1}}));
}

TEST(PluginPreferences, WithoutADataDirectoryThereIsNowhereToKeepThem) {
  PluginBench bench;
  // Without XDG_DATA_HOME the usual fallback is .local/share under HOME, so both have to be unset.
  ScopedEnv noDataHome("XDG_DATA_HOME", std::nullopt);
  ScopedEnv noHome("HOME", std::nullopt);
  plugins::SharedPreferencesPlugin::registerWithRegistrar(bench.registrar());
  // An error and not an empty map, so a caller can tell a missing store from an empty one.
  EXPECT_TRUE(repliedErrorCode(bench.call("pelmar/preferences", "getAll"), "UNAVAILABLE"));
  EXPECT_TRUE(repliedErrorCode(
      bench.call("pelmar/preferences", "set", ValueMap{{"key", "k"}, {"value", 1}}),
      "UNAVAILABLE"));
}

TEST(PluginPreferences, DamagedFilesAreKeptAside) {
  platform::os::PosixFileManager files;
  const std::string cases[] = {
      "{\"version\": 1, \"values\": {",
      "",
      "[]",
      R"({"values": {}})",
      R"({"version": 2, "values": {}})",
      R"({"version": 1, "values": []})",
      R"({"version": 1, "values": {"a": 1}})",
      R"({"version": 1, "values": {"a": {"type": "int", "value": 1.5}}})",
      R"({"version": 1, "values": {"a": {"type": "int", "value": 9223372036854775808}}})",
      R"({"version": 1, "values": {"a": {"type": "stringList", "value": ["x", 1]}}})",
      R"({"version": 1, "values": {"a": {"type": "date", "value": 1}}})",
      R"({"version": 1, "values": {"a": {"type": "bool"}}})",
      "{\"version\": 1, \"values\": {\"a\": {\"type\": \"string\", \"value\": \"\xff\"}}}",
      // Beyond the bounds: a whole file, a key, a value.
      R"({"version": 1, "values": {}})" + std::string(plugins::kMaxStoreBytes, ' '),
      R"({"version": 1, "values": {")" + std::string(plugins::kMaxKeyBytes + 1, 'k') +
          R"(": {"type": "int", "value": 1}}})",
      R"({"version": 1, "values": {"a": {"type": "string", "value": ")" +
          std::string(plugins::kMaxValueBytes, 'v') + R"("}}})",
      R"({"version": 1, "values": {"a\u0000b": {"type": "int", "value": 1}}})",
  };
  for (const std::string& damaged : cases) {
    // Some cases are as long as the store's bound, so the trace shows just their start.
    SCOPED_TRACE(damaged.substr(0, 100));
    TempDir root;
    const std::string file = root / "preferences.json";
    writeFile(file, damaged);
    plugins::PreferenceStore store(files, root.path());
    EXPECT_EQ(store.values(), ValueMap{});
    ASSERT_TRUE(store.keptDamagedFile());
    EXPECT_TRUE(store.keptDamagedFile()->starts_with(file + ".damaged-"));
    EXPECT_EQ(readFile(*store.keptDamagedFile()), damaged);
    // The damaged file was moved, not copied, which leaves its name free for the next write.
    EXPECT_FALSE(fs::exists(file));
  }

  // A second damaged file in the same second gets a name of its own.
  TempDir root;
  writeFile(root / "preferences.json", "first");
  plugins::PreferenceStore first(files, root.path());
  // This checks that loading succeeded, not that there are values: the map is empty. It has to
  // come before the second file is written, so that this store has met "first" and not "second".
  ASSERT_TRUE(first.values());
  writeFile(root / "preferences.json", "second");
  plugins::PreferenceStore second(files, root.path());
  ASSERT_TRUE(second.values());
  ASSERT_TRUE(first.keptDamagedFile() && second.keptDamagedFile());
  // With equal names the second file would have replaced the first, and the person's older data
  // would be lost.
  EXPECT_NE(*first.keptDamagedFile(), *second.keptDamagedFile());
  EXPECT_EQ(readFile(*first.keptDamagedFile()), "first");
  EXPECT_EQ(readFile(*second.keptDamagedFile()), "second");
  EXPECT_TRUE(second.set("fresh", Value(true)));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(plugins::PreferenceStore(files, root.path()).values(), (ValueMap{{"fresh", true}}));
}

// A preferences.json that is no regular file is never read (a FIFO would hold the host, a link
// to /dev/zero fill its memory) and is set aside by its name alone: what a link leads to stays.
TEST(PluginPreferences, AFileThatIsNoRegularFileIsSetAsideUntouched) {
  platform::os::PosixFileManager files;
  enum class Kind { Fifo, LinkToFifo, LinkToZero, Directory };
  for (const Kind kind : {Kind::Fifo, Kind::LinkToFifo, Kind::LinkToZero, Kind::Directory}) {
    // A failure shows the number of the kind: 0 is Fifo, 1 LinkToFifo, 2 LinkToZero and 3
    // Directory.
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir outside;
    TempDir root;
    const std::string file = root / "preferences.json";
    const std::string fifo = outside / "fifo";
    // Made for all four kinds, since the check at the end of the loop looks at it whichever kind
    // is tested.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    switch (kind) {
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case Kind::LinkToFifo:
        fs::create_symlink(fifo, file);
        break;
      case Kind::LinkToZero:
        fs::create_symlink("/dev/zero", file);
        break;
      case Kind::Directory:
        // The folder inside makes the directory non-empty, so the test can tell a move of the
        // whole tree from a fresh directory.
        fs::create_directories(file + "/inside");
        break;
    }
    // symlink_status does not follow links, so for both link kinds this is the type symlink and
    // not that of the target. It is taken before the store can move the entry.
    const fs::file_type type = fs::symlink_status(file).type();

    plugins::PreferenceStore store(files, root.path());
    EXPECT_EQ(store.values(), ValueMap{});
    ASSERT_TRUE(store.keptDamagedFile());
    EXPECT_TRUE(store.keptDamagedFile()->starts_with(file + ".damaged-"));
    EXPECT_EQ(fs::symlink_status(*store.keptDamagedFile()).type(), type);
    if (kind == Kind::LinkToFifo) {
      EXPECT_EQ(fs::read_symlink(*store.keptDamagedFile()), fifo);
    }
    if (kind == Kind::Directory) {
      EXPECT_TRUE(fs::exists(*store.keptDamagedFile() + "/inside"));
    }

    EXPECT_TRUE(store.set("fresh", Value(true)));
    // The new file stands under the name itself: had the write gone through a link, the link would
    // still be here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(plugins::PreferenceStore(files, root.path()).values(), (ValueMap{{"fresh", true}}));
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::symlink_status("/dev/zero").type(), fs::file_type::character);
  }
}

TEST(PluginHost, PreferencesSurviveARestart) {
  HostHarness h;
  h.start();
  const json values = {{"count", 42},      {"ratio", 0.25},   {"whole", 2.0},
                       {"name", "Pelmar"}, {"enabled", true}, {"tags", {"a", "b"}}};
  for (const auto& [key, value] : values.items()) {
    // dump() writes 2.0 as "2.0" and not as "2", so the float kind survives the trip through the
    // command line.
    EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "set",
                           json({{"key", key}, {"value", value}}).dump()}),
              std::pair(0, std::string("true\n")))
        << key;
  }
  h.process().sendSignal(SIGTERM);
  // The first host must be gone before the next start, or two would share one data directory. The
  // exit status 0 below shows that it ended in order and was not killed by the signal.
  ASSERT_TRUE(h.process().waitUntilExit(std::chrono::seconds(10)));
  ASSERT_EQ(h.process().terminationStatus(), 0);

  h.start();
  const json stored = parsedOutput(h.pelmarctl({"call", "pelmar/preferences", "getAll"}));
  EXPECT_EQ(stored, values);
  // json compares numbers by value; the kinds must match too.
  EXPECT_TRUE(stored["count"].is_number_integer());
  EXPECT_TRUE(stored["whole"].is_number_float());
  EXPECT_TRUE(stored["ratio"].is_number_float());
}

TEST(PluginHost, DamagedPreferencesAreKeptAsideAndTheStoreStartsEmpty) {
  HostHarness h;
  const std::string directory = h.dataHome + "/com.pelmar.e2e";
  // The text breaks off in the middle of a key, as a write that was cut short would leave it.
  const std::string damaged = R"({"version": 1, "values": {"count": {"type": "int", "val)";
  writeFile(directory + "/preferences.json", damaged);
  h.start();
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "getAll"}),
            std::pair(0, std::string("{}\n")));

  std::vector<std::string> kept;
  // The end of the new name is not known here, so the directory is searched by prefix.
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("preferences.json.damaged-")) kept.push_back(entry.path());
  }
  // An assertion that ends the test, because front() on an empty vector is undefined.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(kept.front()), damaged);
  EXPECT_FALSE(fs::exists(directory + "/preferences.json"));

  EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "set", R"({"key": "k", "value": 1})"}),
            std::pair(0, std::string("true\n")));
  EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "getAll"}),
            std::pair(0, std::string("{\"k\":1}\n")));
}

// Values that together would make a reply too large for the socket: the store refuses them,
// and every client can read everything it holds.
TEST(PluginHost, TheStoreNeverOutgrowsAReply) {
  HostHarness h;
  h.start();
  auto client = h.connect();
  // The key's number also serves as the request's id.
  auto set = [&](int key, std::size_t bytes) {
    return h.call(client, "pelmar/preferences", "set",
                  {{"key", std::to_string(key)}, {"value", std::string(bytes, 'v')}}, key);
  };
  // Each of these values is too large by itself, so the answer is BAD_ARGS even while the store is
  // empty. They take up no room, which the count of accepted values below relies on.
  for (int key = 0; key < 12; ++key) {
    EXPECT_EQ(set(key, 900'000)["error"]["code"], "BAD_ARGS") << key;
  }
  json stored = json::object();
  int full = 0;
  for (int key = 0; key < 12; ++key) {
    const json reply = set(key, 500'000);
    // An error reply has no "result"; value() then gives null, which is not equal to true, and the
    // reply is checked as a refusal.
    if (reply.value("result", json()) == true) {
      stored[std::to_string(key)] = std::string(500'000, 'v');
    } else {
      EXPECT_EQ(reply["error"]["code"], "STORE_FULL") << reply.dump().substr(0, 200);
      ++full;
    }
  }
  // Eight values take 4,000,000 bytes and fit; a ninth would make 4,500,000. The sizes are equal
  // and a refusal changes nothing, so the other four of the twelve are all refused.
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_EQ(full, 4);
  // This single reply carries more than 4,000,000 bytes of values over the socket.
  EXPECT_EQ(h.call(client, "pelmar/preferences", "getAll")["result"], stored);
  auto another = h.connect();
  EXPECT_EQ(h.call(another, "pelmar/preferences", "getAll")["result"], stored);
}

// The host serves on when preferences.json leads to a FIFO (reading it would wait for a
// writer) or to /dev/zero (reading it would never end).
TEST(PluginHost, PreferencesThatAreNoRegularFileDoNotHoldTheHost) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "/dev/zero");
    HostHarness h;
    const std::string directory = h.dataHome + "/com.pelmar.e2e";
    fs::create_directories(directory);
    std::string target = "/dev/zero";
    if (fifo) {
      target = h.root / "fifo";
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    // The link is in place before the host starts, so the host meets it on its first load.
    fs::create_symlink(target, directory + "/preferences.json");
    h.start();
    EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "getAll"}),
              std::pair(0, std::string("{}\n")));
    EXPECT_EQ(h.pelmarctl({"call", "pelmar/preferences", "set", R"({"key": "k", "value": 1})"}),
              std::pair(0, std::string("true\n")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(directory + "/preferences.json")));
    // The set put a new file in the link's place and did not replace what the link led to.
    EXPECT_NE(fs::symlink_status(target).type(), fs::file_type::regular);
  }
}

}  // namespace
}  // namespace pelmar::testing
