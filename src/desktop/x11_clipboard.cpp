#include "desktop/x11_clipboard.h"

// Ahead of Xlib, whose macros (Status among them) would rename what it declares.
#include "system/system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib-unix.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace pelmar::desktop {

namespace {

// Xlib reports a failed request (to a requestor window that has gone meanwhile, say) to a
// process-wide handler whose default ends the process. A clipboard client that vanishes must
// not end the host: such errors are dropped.
int ignoreRequestError(Display*, XErrorEvent*) {
  return 0;
}

// The same for a broken connection: the default handler prints and exits. The connection's
// own exit handler then marks it broken, and Xlib leaves it alone from there on.
int ignoreConnectionError(Display*) {
  return 0;
}

// ICCCM's STRING is Latin-1: text with any other character has no STRING form.
std::optional<std::string> latin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      i += 1;
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      const unsigned code =
          ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out.push_back(static_cast<char>(code));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// How long setting the clipboard may wait for the server's timestamp before it owns the
// selection without one.
constexpr std::chrono::milliseconds kTimestampWait{500};

}  // namespace

struct X11Clipboard::Connection {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = None;
  Atom targets = None;
  Atom utf8 = None;
  Atom timestamp = None;
  Atom stampProperty = None;
  guint watch = 0;
  guint pendingRelease = 0;
  bool broken = false;
  bool owned = false;
  Time ownedSince = CurrentTime;
  // The sequence number of the request that took the selection last.
  unsigned long ownedBy = 0;
  // What is offered while the selection is ours: nothing after the text was cleared.
  std::optional<std::string> text;
  std::optional<std::string> latin1Text;
  std::size_t maxBytes = 0;

  ~Connection() {
    if (watch != 0) g_source_remove(watch);
    if (pendingRelease != 0) g_source_remove(pendingRelease);
    if (display == nullptr) return;
    // A broken connection has no window left to destroy; closing it only frees it.
    if (!broken) XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  static void onBroken(Display*, void* data) { static_cast<Connection*>(data)->broken = true; }

  static gboolean onReadable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Connection*>(data);
    self->handlePending();
    if (!self->broken) return G_SOURCE_CONTINUE;
    self->watch = 0;
    self->owned = false;
    return G_SOURCE_REMOVE;
  }

  void handlePending() {
    while (!broken && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        answer(event.xselectionrequest);
      } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard &&
                 !stale(event.xselectionclear)) {
        owned = false;  // another client copied: it serves the clipboard now
      }
    }
  }

  // A server time stamp: the time of a property change on our own window. Nothing when the
  // server does not say within kTimestampWait.
  std::optional<Time> serverTime() {
    XChangeProperty(display, window, stampProperty, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + kTimestampWait;
    while (!broken) {
      XEvent event;
      if (XCheckTypedWindowEvent(display, window, PropertyNotify, &event)) {
        return event.xproperty.time;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      (void)system::waitReadable(ConnectionNumber(display), left);
    }
    return std::nullopt;
  }

  // A SelectionClear that tells of a change older than our ownership: one that the host's own
  // release caused, or another client's copy that the host has since taken back. It was still
  // waiting to be read when the host took the selection, and the server names us as owner. An
  // event carries the number of our last request the server had handled when it was made, so
  // one made before the server handled our taking of the selection is older than it.
  bool stale(const XSelectionClearEvent& clear) const { return owned && clear.serial < ownedBy; }

  void own(const std::string& offered) {
    cancelRelease();
    text = offered;
    latin1Text = latin1(offered);
    const Time time = serverTime().value_or(CurrentTime);
    if (broken) return;
    ownedBy = NextRequest(display);
    XSetSelectionOwner(display, clipboard, window, time);
    owned = XGetSelectionOwner(display, clipboard) == window;
    ownedSince = time;
    handlePending();
  }

  // Clearing offers nothing at once, but the selection is given up only once the main loop
  // turns: the pasteboard is cleared and set again in one go, and the new text then simply
  // takes the old one's place, with no release and no SelectionClear in between.
  void clear() {
    text.reset();
    latin1Text.reset();
    if (broken || !owned || pendingRelease != 0) return;
    pendingRelease = g_idle_add(
        [](gpointer data) {
          auto* self = static_cast<Connection*>(data);
          self->pendingRelease = 0;
          self->disown();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void cancelRelease() {
    if (pendingRelease == 0) return;
    g_source_remove(pendingRelease);
    pendingRelease = 0;
  }

  void disown() {
    if (broken || !owned) return;
    XSetSelectionOwner(display, clipboard, None, serverTime().value_or(CurrentTime));
    owned = false;
    handlePending();
  }

  // Larger text would need the INCR protocol; the clipboard's texts are a line or two.
  bool fits(const std::optional<std::string>& form) const {
    return form && form->size() <= maxBytes;
  }

  // The targets that a request will be answered for: a text form is offered only when the text
  // has that form and it fits in one reply.
  std::vector<Atom> served() const {
    std::vector<Atom> offered = {targets, timestamp};
    if (fits(text)) offered.push_back(utf8);
    if (fits(latin1Text)) offered.push_back(XA_STRING);
    return offered;
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients older than ICCCM 2 name no property: the target stands in for it.
    const Atom property = request.property == None ? request.target : request.property;
    const bool current =
        request.time == CurrentTime || ownedSince == CurrentTime || request.time >= ownedSince;
    if (owned && text && request.selection == clipboard && current) {
      if (request.target == targets) {
        const std::vector<Atom> offered = served();
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()),
                        static_cast<int>(offered.size()));
        reply.property = property;
      } else if (request.target == timestamp) {
        const long since = static_cast<long>(ownedSince);
        XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&since), 1);
        reply.property = property;
      } else if (request.target == utf8 || request.target == XA_STRING) {
        const std::optional<std::string>& form = request.target == utf8 ? text : latin1Text;
        if (fits(form)) {
          XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(form->data()),
                          static_cast<int>(form->size()));
          reply.property = property;
        }
      }
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }
};

std::unique_ptr<X11Clipboard> X11Clipboard::open(const std::string& displayName) {
  // Process-wide and idempotent; set before the first connection can fail.
  XSetErrorHandler(ignoreRequestError);
  XSetIOErrorHandler(ignoreConnectionError);
  if (displayName.empty() || displayName.find('\0') != std::string::npos) return nullptr;
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(displayName.c_str());
  if (connection->display == nullptr) return nullptr;
  Display* display = connection->display;
  XSetIOErrorExitHandler(display, &Connection::onBroken, connection.get());
  connection->window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, connection->window, PropertyChangeMask);
  connection->clipboard = XInternAtom(display, "CLIPBOARD", False);
  connection->targets = XInternAtom(display, "TARGETS", False);
  connection->utf8 = XInternAtom(display, "UTF8_STRING", False);
  connection->timestamp = XInternAtom(display, "TIMESTAMP", False);
  connection->stampProperty = XInternAtom(display, "PELMAR_TIMESTAMP", False);
  long maxRequest = XExtendedMaxRequestSize(display);
  if (maxRequest == 0) maxRequest = XMaxRequestSize(display);
  connection->maxBytes = static_cast<std::size_t>(maxRequest) * 4 - 1024;
  XFlush(display);
  connection->watch = g_unix_fd_add(ConnectionNumber(display),
                                    static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                    &Connection::onReadable, connection.get());
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(connection)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

X11Clipboard::~X11Clipboard() = default;

void X11Clipboard::clearContents() {
  text_.reset();
  connection_->clear();
}

bool X11Clipboard::setString(const std::string& text, const std::string& type) {
  if (type != platform::kPasteboardTypeString) return false;
  text_ = text;
  connection_->own(text);
  return true;
}

std::optional<std::string> X11Clipboard::stringForType(const std::string& type) const {
  if (type != platform::kPasteboardTypeString) return std::nullopt;
  return text_;
}

bool X11Clipboard::ownsSelection() const {
  return connection_->owned && !connection_->broken;
}

}  // namespace pelmar::desktop
