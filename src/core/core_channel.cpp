/*
 * Joins the interface's method channels to the core supervisor, in both directions. A control call
 * is looked up by name in a table and run by a small function that checks its arguments, calls the
 * supervisor and turns the outcome into a reply, at once or from the supervisor's callback. The
 * info channel answers from the core's kept output, or from its configuration file, which is read
 * on the background queue before the reply goes out on the main thread. In the other direction an
 * observer turns starts and exits into calls to the interface, and a queue keeps them in order.
 */
#include "core/core_channel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "core/core_config.h"
#include "core/core_launch.h"
#include "platform/text.h"

namespace pelmar::core {

namespace {

using platform::ChannelCall;
using platform::ChannelError;
using platform::ChannelNotImplemented;
using platform::ChannelReply;
using platform::Value;

// The string arguments a method needs, in the order it needs them; nothing when the arguments
// are not a dictionary or any key is missing or not a string. Every one of them becomes a path
// or an argument, so one that holds NUL is refused too: it would be cut short there.
template <std::size_t N>
std::optional<std::array<std::string, N>> stringArguments(const Value& arguments,
                                                          const char* const (&keys)[N]) {
  std::array<std::string, N> out;
  // All or nothing: the first bad key ends the search, so a caller never acts on a partly filled
  // array. N follows from the key list, so {"binaryPath", "configPath"} gives an array of two.
  for (std::size_t i = 0; i < N; ++i) {
    const std::string* value = arguments.stringAt(keys[i]);
    if (value == nullptr || value->find('\0') != std::string::npos) return std::nullopt;
    out[i] = *value;
  }
  return out;
}

// What a method reaches: the supervisor, and the application for the Dock.
struct Target {
  // Both references are meant for the one handler call only. A method that answers later captures
  // the reply, not the target, because the dispatcher holds the supervisor only until the method
  // returns.
  CoreSupervisor& core;
  platform::Application& application;
};

using Method = void (*)(const Target&, const ChannelCall&, const ChannelReply&);

// The caller gets false both for bad arguments and for a binary that could not be prepared. The
// callback holds its own copy of the reply, so it may run after this function has returned.
void installBinary(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"path"});
  if (!args) return reply(Value(false));
  target.core.installBinary((*args)[0], [reply](bool prepared) { reply(Value(prepared)); });
}

void start(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  // Both keys are read before anything else happens: a bad call must not stop the running core.
  auto args = stringArguments(call.arguments, {"binaryPath", "configPath"});
  if (!args) return reply(Value(false));
  target.core.startSingbox((*args)[0], (*args)[1],
                           [reply](StartOutcome outcome) { reply(startReply(outcome)); });
}

// The null reply is sent from the supervisor's callback, not when the stop is requested.
void stop(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  target.core.stopSingbox([reply] { reply(Value()); });
}

void isRunning(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  reply(Value(target.core.isCoreRunning()));
}

// A reload without a core to take it is an error with its own code, not a plain false.
void reload(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  if (target.core.reloadCore()) return reply(Value(true));
  reply(ChannelError{kNotRunningCode, "sing-box 未运行，无法重载", std::nullopt});
}

// There are four answers: false for bad arguments, true when granted, and two error codes that let
// the interface tell a user who declined the authorization from a real failure. The cancellation
// must be tested first, since the last reply takes every other error.
void setTunPermission(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"binaryPath"});
  if (!args) return reply(Value(false));
  target.core.setSuidRoot((*args)[0], [reply](platform::Status granted) {
    if (granted) return reply(Value(true));
    if (granted.error().code == platform::kScriptUserCancelled) {
      return reply(ChannelError{kAuthCancelledCode, "用户取消了授权", std::nullopt});
    }
    reply(ChannelError{kPermissionFailedCode, granted.error().message, std::nullopt});
  });
}

// The callback carries no result, so true says that the attempt is over, not that the permission
// is gone.
void clearTunPermission(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"binaryPath"});
  if (!args) return reply(Value(false));
  target.core.clearTunPermission((*args)[0], [reply] { reply(Value(true)); });
}

platform::ValueList capabilityList(const std::vector<std::string>& names) {
  platform::ValueList list;
  for (const std::string& name : names) list.emplace_back(name);
  return list;
}

// Bad arguments give a plain false where a dictionary is otherwise sent, so a caller has to check
// which it got. "granted" is the status's own verdict, sent beside the facts so that the interface
// need not work it out.
void getTunPermission(const Target& target, const ChannelCall& call, const ChannelReply& reply) {
  auto args = stringArguments(call.arguments, {"binaryPath"});
  if (!args) return reply(Value(false));
  target.core.tunPermissionStatus((*args)[0], [reply](provision::TunPermissionStatus status) {
    reply(Value(platform::ValueMap{
        {"exists", status.exists},
        {"ownedByRoot", status.ownedByRoot},
        {"capabilities", capabilityList(status.capabilities)},
        {"setUserId", status.setUserId},
        {"fileSystemHonorsPrivileges", status.fileSystemHonorsPrivileges},
        {"granted", status.granted()},
    }));
  });
}

// This and showDock don't use the supervisor, yet they too are answered false once it is gone,
// because the dispatcher checks for it before it looks up a name.
void hideDock(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  target.application.setActivationPolicy(platform::ActivationPolicy::Accessory);
  reply(Value());
}

void showDock(const Target& target, const ChannelCall&, const ChannelReply& reply) {
  target.application.setActivationPolicy(platform::ActivationPolicy::Regular);
  reply(Value());
}

// A new method needs a function with the Method signature and an entry in the table. The first
// match wins, so a second entry with the same name would never run.
struct MethodEntry {
  const char* name;
  Method run;
};

// Tested in this order; names match exactly, case included.
constexpr MethodEntry kMethods[] = {
    {"installBinary", installBinary},
    {"start", start},
    {"stop", stop},
    {"isRunning", isRunning},
    {"reload", reload},
    {"setTunPermission", setTunPermission},
    {"clearTunPermission", clearTunPermission},
    {"getTunPermission", getTunPermission},
    {"hideDock", hideDock},
    {"showDock", showDock},
};

// The optional integer argument `key`: its value, `fallback` when absent (or the arguments are
// null), nothing when it is there but no integer or negative, or the arguments no dictionary.
std::optional<std::int64_t> countArgument(const Value& arguments, const char* key,
                                          std::int64_t fallback) {
  // Null arguments count as an empty dictionary, and a key that is present but null counts as
  // absent. So with a fallback of 500, {"limit": null} gives 500 and {"limit": 0} gives 0, while
  // {"limit": -1} gives nothing and becomes an error in logs().
  if (arguments.isNull()) return fallback;
  if (!arguments.asMap()) return std::nullopt;
  const Value* value = arguments.find(key);
  if (value == nullptr || value->isNull()) return fallback;
  const auto number = value->asInt();
  if (!number || *number < 0) return std::nullopt;
  return number;
}

// The reply's "next" is the seq of the last line sent, or, when there is none, the smaller of
// `after` and the newest seq. If lines up to 17 are sent, it is 17. If a caller asks after 900,
// the newest is 40 and no line comes back, it is 40; keeping 900 would hide every line until the
// count passed it.
platform::ReplyValue logs(const CoreOutput& output, const Value& arguments) {
  const auto after = countArgument(arguments, "after", 0);
  const auto limit = countArgument(arguments, "limit", kDefaultLogLimit);
  if (!after || !limit) {
    return ChannelError{kBadArgumentsCode,
                        "logs takes {\"after\": seq, \"limit\": n}, both optional integers "
                        "of at least 0",
                        std::nullopt};
  }
  // The limit is capped while still a 64-bit integer and only then converted: 5000 becomes 2000.
  // Negative values were refused above, so the conversion can't wrap round to a huge count.
  const auto lines =
      output.linesAfter(*after, static_cast<std::size_t>(std::min(*limit, kMaxLogLimit)));
  platform::ValueList list;
  for (const CoreOutputLine& line : lines) {
    list.emplace_back(platform::ValueMap{{"seq", line.seq},
                                         {"time", line.time},
                                         {"stream", streamName(line.stream)},
                                         {"text", line.text}});
  }
  // Nothing new: a caller that remembers a seq from an earlier host catches up from the newest.
  const std::int64_t next = lines.empty() ? std::min(*after, output.lastSeq()) : lines.back().seq;
  return Value(platform::ValueMap{{"lines", std::move(list)}, {"next", next}});
}

// Widened to 64 bits for the channel value; null keeps "does not apply" apart from a real 0, such
// as exit code 0.
Value optionalNumber(const std::optional<int>& number) {
  return number ? Value(static_cast<std::int64_t>(*number)) : Value();
}

// The core's controller (the address and secret of its control API) as interfaces get it;
// null for none.
Value controllerValue(const std::optional<CoreController>& controller) {
  if (!controller) return Value();
  return platform::ValueMap{{"url", controller->url}, {"secret", controller->secret}};
}

}  // namespace

platform::Value coreStartedArguments(int pid, const std::optional<CoreController>& controller) {
  return platform::ValueMap{{"pid", static_cast<std::int64_t>(pid)},
                            {"controller", controllerValue(controller)}};
}

// All four keys are present whatever the exit was. CoreEventForwarder passes on only exits that
// nobody asked for, so "requested" is false in the calls it sends.
platform::Value coreExitedArguments(const CoreExitInfo& exit) {
  platform::ValueList lines;
  for (const std::string& line : exit.lastLines) lines.emplace_back(line);
  return platform::ValueMap{{"code", optionalNumber(exit.code)},
                            {"signal", optionalNumber(exit.signal)},
                            {"lines", std::move(lines)},
                            {"requested", exit.requested}};
}

namespace {

// Tells the interfaces of the cores in the order the cores did what is told. A start's
// controller is read off the main loop; whatever happens meanwhile waits for it. Main thread.
class CoreEventForwarder : public std::enable_shared_from_this<CoreEventForwarder> {
 public:
  // The three references are not owned. A background read goes on using the files and the dispatch
  // after started() has returned, so both must outlive any read under way.
  CoreEventForwarder(platform::EngineMessenger& messenger, platform::FileManager& files,
                     platform::Dispatch& dispatch)
      : messenger_(messenger), files_(files), dispatch_(dispatch) {}

  // The place in the queue is taken before the read begins, so an exit reported meanwhile lines up
  // behind this start. The task holds a shared reference to the forwarder, which therefore lives
  // until the result is delivered.
  void started(int pid, const std::string& configPath) {
    const std::uint64_t slot = next_++;
    calls_.push_back({slot, "coreStarted", std::nullopt});
    // The configuration may be megabytes of rules.
    dispatch_.globalAsyncAfter(
        std::chrono::milliseconds(0), [self = shared_from_this(), &files = files_,
                                       &dispatch = dispatch_, slot, pid, configPath]() mutable {
          // Runs on the background queue and uses only what the lambda captured. calls_ and next_
          // have no lock and must be touched on the main thread alone, so the result goes back
          // there.
          Value arguments = coreStartedArguments(pid, readCoreController(files, configPath));
          // The reference is moved, not copied, so the background task keeps none and can't be the
          // one to destroy the forwarder.
          dispatch.mainAsync([self = std::move(self), slot, arguments = std::move(arguments)] {
            self->fill(slot, arguments);
          });
        });
  }

  void exited(const CoreExitInfo& exit) {
    // The interface asked for a stop (or a new core) itself, and hears of it in the reply.
    if (exit.requested) return;
    // The arguments are ready at once, but the call still goes through the queue; sending it
    // directly could tell of an exit before the start it belongs to.
    const std::uint64_t slot = next_++;
    calls_.push_back({slot, "coreExited", std::nullopt});
    fill(slot, coreExitedArguments(exit));
  }

 private:
  // An empty `arguments` means that the call isn't ready, which differs from a null Value.
  // `method` is not owned; the names stored here are string literals.
  struct Call {
    std::uint64_t slot;
    const char* method;
    std::optional<Value> arguments;  // nothing while it is being made
  };

  // Stores the arguments, then sends from the front as far as calls are ready. If a start holds
  // slot 0 and its exit slot 1, fill(1) sends nothing because slot 0 is still empty; fill(0) then
  // sends both, the start first. Slots are unique, and a call leaves the queue only once filled,
  // so the search finds its slot.
  void fill(std::uint64_t slot, Value arguments) {
    for (Call& call : calls_) {
      if (call.slot == slot) call.arguments = std::move(arguments);
    }
    while (!calls_.empty() && calls_.front().arguments) {
      // Taken out of the queue before it is sent, so that the queue is already consistent if
      // sending leads to another event.
      const Call call = std::move(calls_.front());
      calls_.pop_front();
      messenger_.invokeMethod(kCoreInfoChannelName, call.method, *call.arguments);
    }
  }

  platform::EngineMessenger& messenger_;
  platform::FileManager& files_;
  platform::Dispatch& dispatch_;
  std::deque<Call> calls_;
  std::uint64_t next_ = 0;
};

}  // namespace

void forwardCoreEvents(platform::EngineMessenger& messenger, CoreSupervisor& supervisor,
                       platform::FileManager& files, platform::Dispatch& dispatch) {
  // It has to be made as a shared pointer, since started() calls shared_from_this(). The two
  // observer functions share it and keep it alive.
  auto forwarder = std::make_shared<CoreEventForwarder>(messenger, files, dispatch);
  supervisor.addCoreObserver(CoreObserver{
      [forwarder](int pid, const std::string& configPath) { forwarder->started(pid, configPath); },
      [forwarder](const CoreExitInfo& exit) { forwarder->exited(exit); }});
}

// Only CoreRunning becomes true; the other three outcomes share one error code and differ in
// message and details. The visitor has no catch-all, so a new kind of outcome won't compile until
// it gets a reply of its own.
platform::ReplyValue startReply(const StartOutcome& outcome) {
  struct Visitor {
    platform::ReplyValue operator()(const CoreFileAbsent& absent) const {
      return ChannelError{kStartFailedCode, "binary not found at path: " + absent.binaryPath,
                          "checked candidates: " + platform::join(absent.candidates, " | ")};
    }
    platform::ReplyValue operator()(const LaunchRefused& refused) const {
      return ChannelError{kStartFailedCode, refused.description,
                          "binaryPath=" + refused.binaryPath +
                              ", exists=" + (refused.exists ? "true" : "false") +
                              ", configPath=" + refused.configPath};
    }
    platform::ReplyValue operator()(const CoreRunning&) const { return Value(true); }
    platform::ReplyValue operator()(const CoreExited& exited) const {
      std::string message = "sing-box 启动失败";
      // With a last error line of "bad config" the message reads "sing-box 启动失败：bad config";
      // without one it has no trailing colon. The full error text goes into the details.
      if (!exited.lastErrorLine.empty()) message += "：" + exited.lastErrorLine;
      return ChannelError{kStartFailedCode, std::move(message), exited.errorText};
    }
  };
  return std::visit(Visitor{}, outcome);
}

platform::MethodCallHandler coreChannelHandler(std::weak_ptr<CoreSupervisor> supervisor,
                                               platform::Application& application) {
  return [supervisor = std::move(supervisor), &application](const ChannelCall& call,
                                                            ChannelReply reply) {
    // This local reference keeps the supervisor alive while the method runs, even if its other
    // owners let go meanwhile. The handler itself holds only the weak one, so that a registered
    // handler doesn't prolong the supervisor's life.
    std::shared_ptr<CoreSupervisor> owner = supervisor.lock();
    if (!owner) return reply(Value(false));
    const Target target{*owner, application};
    for (const MethodEntry& method : kMethods) {
      // The method takes over the duty to reply, so the search must end here; falling through
      // would send a second reply.
      if (call.method == method.name) return method.run(target, call, reply);
    }
    reply(ChannelNotImplemented{});
  };
}

void installCoreChannel(platform::EngineMessenger& messenger,
                        std::weak_ptr<CoreSupervisor> supervisor,
                        platform::Application& application) {
  platform::MethodChannel(kCoreChannelName, messenger)
      .setMethodCallHandler(coreChannelHandler(std::move(supervisor), application));
}

void installCoreInfoChannel(platform::EngineMessenger& messenger,
                            std::weak_ptr<CoreSupervisor> supervisor, platform::FileManager& files,
                            platform::Dispatch& dispatch) {
  platform::MethodChannel(kCoreInfoChannelName, messenger)
      .setMethodCallHandler([supervisor = std::move(supervisor), &files, &dispatch](
                                const ChannelCall& call, ChannelReply reply) {
        std::shared_ptr<CoreSupervisor> owner = supervisor.lock();
        if (call.method == "logs") {
          // The reply keeps its usual shape without a supervisor, so a caller that polls needs no
          // special case.
          if (!owner)
            return reply(Value(platform::ValueMap{{"lines", platform::ValueList{}}, {"next", 0}}));
          return reply(logs(owner->output(), call.arguments));
        }
        if (call.method == "controller") {
          // Whether a core runs is checked once, before the read. It may exit while the file is
          // being read, and the answer then still describes the controller of that core.
          if (!owner || !owner->isCoreRunning()) return reply(Value());
          // The path is copied out of the supervisor here, and the task captures only the copy, so
          // the background queue never touches the supervisor.
          dispatch.globalAsyncAfter(
              std::chrono::milliseconds(0),
              [&files, &dispatch, configPath = owner->lastConfigPath(), reply = std::move(reply)] {
                Value answer = controllerValue(readCoreController(files, configPath));
                dispatch.mainAsync([reply, answer = std::move(answer)] { reply(answer); });
              });
          return;
        }
        if (call.method != "inbounds") return reply(ChannelNotImplemented{});
        // Unlike "controller", this doesn't ask whether a core is running: the path is that of the
        // last launch, so the answer stays available after the core has stopped.
        std::string configPath = owner ? owner->lastConfigPath() : std::string();
        // A configuration may be megabytes of rules: it is read and parsed off the main loop.
        dispatch.globalAsyncAfter(std::chrono::milliseconds(0), [&files, &dispatch, configPath,
                                                                 reply = std::move(reply)] {
          platform::ValueList inbounds;
          for (const CoreInbound& inbound : readCoreInbounds(files, configPath)) {
            inbounds.emplace_back(platform::ValueMap{
                {"type", inbound.type}, {"listen", inbound.listen}, {"port", inbound.port}});
          }
          // The list is built on the background queue, but the reply has to be called on the main
          // thread.
          dispatch.mainAsync(
              [reply, inbounds = std::move(inbounds)] { reply(Value(std::move(inbounds))); });
        });
      });
}

}  // namespace pelmar::core
