#include "ui/interface_view.h"

#include <memory>
#include <string>
#include <vector>

#include "system/log.h"
#include "ui/interface_files.h"
#include "ui/interface_origin.h"

namespace pelmar::ui {

namespace {

bool isWebUrl(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:");
}

// `text` as HTML text; bytes that are no UTF-8 (a folder's name need not be) show as U+FFFD.
std::string escapeHtml(const std::string& text) {
  g_autofree char* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  g_autofree char* escaped = g_markup_escape_text(valid, -1);
  return escaped;
}

// What a host without an interface shows: no scripts and no bridge.
std::string missingInterfacePage(const std::vector<std::string>& searched) {
  std::string list;
  for (const std::string& folder : searched)
    list += "<li><code>" + escapeHtml(folder) + "</code></li>";
  return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\"><title>Pelmar</title>"
         "<style>body{font-family:sans-serif;margin:3em;color:#333}code{color:#555}</style>"
         "</head><body><h1>找不到界面</h1><p>Pelmar "
         "正在运行（托盘和命令行接口可用），但没有找到界面文件 "
         "<code>index.html</code>。已查找：</p><ul>" +
         list +
         "</ul><p>用 <code>--interface 文件夹</code> 指定界面所在的文件夹。</p></body></html>";
}

// What the window shows instead of the interface once its web process has died too often in a
// minute: no web page, which would need a web process of its own.
constexpr const char* kCrashedMarkup =
    "<big><b>界面进程多次意外退出</b></big>\n\n"
    "显示界面的 WebKit 进程在一分钟内多次意外退出，已停止自动重新加载。\n"
    "托盘和命令行接口仍可使用；点击下面的按钮重新加载界面。";

// "scheme://host" of an origin: what a user script's URL pattern can say.
std::string withoutPort(const std::string& origin) {
  const std::size_t colon = origin.rfind(':');
  if (colon == std::string::npos || colon < origin.find("://") + 3) return origin;
  return origin.substr(0, colon);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  // A reply dropped unanswered reaches the page as undefined, which its script turns into an
  // error.
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_clear_object(&context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& text) {
    g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
  }
};

// The session's languages, as GLib reads them from LANGUAGE, LC_ALL, LC_MESSAGES and LANG, most
// wanted first, for the engine: WebKit on its own takes the C library's locale, which is "C" (and
// the page English) wherever the session's locale is not generated. A name with a codeset or a
// modifier comes again without it, and C is no language.
std::vector<std::string> sessionLanguages() {
  std::vector<std::string> languages;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    const std::string language = *name;
    if (language == "C" || language == "POSIX" ||
        language.find_first_of(".@") != std::string::npos) {
      continue;
    }
    languages.push_back(language);
  }
  return languages;
}

}  // namespace

InterfaceView::InterfaceView(const platform::MainWindowOptions& options,
                             platform::InterfaceLink& link)
    : link_(link) {
  if (auto token = makeBridgeToken()) {
    token_ = std::move(*token);
  } else {
    // Without a secret nothing may speak for the page: it shows, and cannot call the host.
    PELMAR_LOG(Warning, "pelmar-ui: the page gets no bridge: no random secret for it: %s",
               token.error().message.c_str());
  }
  // The engine's data and cache stay in this application's own folders.
  g_autoptr(WebKitWebsiteDataManager) data =
      options.dataFolder.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options.dataFolder.c_str(),
                                            "base-cache-directory", options.cacheFolder.c_str(),
                                            nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // navigator.languages, and what the page speaks.
  if (const std::vector<std::string> languages = sessionLanguages(); !languages.empty()) {
    std::vector<const gchar*> names;
    for (const std::string& language : languages) names.push_back(language.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, names.data());
  }

  if (options.source.folder) {
    folder_ = *options.source.folder;
    origin_ = kInterfaceOrigin;
    startUrl_ = kInterfaceStartUrl;
    webkit_web_context_register_uri_scheme(context_, kInterfaceScheme, serveAsset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kInterfaceScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kInterfaceScheme);
  } else if (options.source.developmentUrl) {
    origin_ = originOf(*options.source.developmentUrl);
    startUrl_ = *options.source.developmentUrl;
  }

  content_ = webkit_user_content_manager_new();
  if (!origin_.empty() && !token_.empty()) {
    // The handler and the secret live in the bridge's own world; the page's scripts get only
    // window.pelmar.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, kBridgeHandlerName, kBridgeWorld);
    g_signal_connect(
        content_,
        (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
        G_CALLBACK(onMessage), this);
    // Patterns match by scheme and host: a development server's port is checked by the script
    // itself and by every message.
    const std::string pattern = withoutPort(origin_) + "/*";
    const char* allowed[] = {pattern.c_str(), nullptr};
    WebKitUserScript* scripts[] = {
        webkit_user_script_new_for_world(
            bridgeScript(token_, origin_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allowed, nullptr),
        webkit_user_script_new(pageScript(origin_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr)};
    for (WebKitUserScript* script : scripts) {
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, nullptr));
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // For interface developers: the inspector, and the page's console on standard output.
  webkit_settings_set_enable_developer_extras(settings, options.devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);

  // The message after too many crashes: its button sits in the middle of the window.
  GtkWidget* crashed = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(crashed), TRUE);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), kCrashedMarkup);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_widget_set_valign(label, GTK_ALIGN_END);
  reloadButton_ = gtk_button_new_with_label("重新加载");
  gtk_widget_set_halign(reloadButton_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(reloadButton_, GTK_ALIGN_CENTER);
  g_signal_connect(reloadButton_, "clicked", G_CALLBACK(onReloadClicked), this);
  gtk_box_pack_start(GTK_BOX(crashed), label, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(crashed), reloadButton_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(crashed), gtk_label_new(nullptr), TRUE, TRUE, 0);
  stack_ = gtk_stack_new();
  g_object_ref_sink(stack_);
  // The window's least size stays the view's while the message is hidden.
  gtk_stack_set_homogeneous(GTK_STACK(stack_), FALSE);
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), "interface");
  gtk_stack_add_named(GTK_STACK(stack_), crashed, "crashed");
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show_all(crashed);
  gtk_stack_set_visible_child(GTK_STACK(stack_), GTK_WIDGET(view_));

  if (!startUrl_.empty()) {
    webkit_web_view_load_uri(view_, startUrl_.c_str());
  } else {
    webkit_web_view_load_html(view_, missingInterfacePage(options.source.searched).c_str(),
                              nullptr);
  }
}

InterfaceView::~InterfaceView() {
  if (flushSource_ != 0) g_source_remove(flushSource_);
  if (reloadSource_ != 0) g_source_remove(reloadSource_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(reloadButton_, this);
  g_clear_object(&stack_);
  g_clear_object(&view_);
  g_clear_object(&content_);
  g_clear_object(&context_);
}

bool InterfaceView::isOwn(const std::string& uri) const {
  return !origin_.empty() && originOf(uri) == origin_;
}

bool InterfaceView::showsInterface() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && isOwn(uri);
}

void InterfaceView::serveAsset(WebKitURISchemeRequest* request, gpointer self) {
  auto* view = static_cast<InterfaceView*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  platform::Result<Asset> asset =
      uri != nullptr && originOf(uri) == kInterfaceOrigin && path != nullptr
          ? readAsset(view->folder_, path)
          : std::unexpected(platform::Error{"pelmar", 0, "not the interface's origin", ""});
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  g_autoptr(GBytes) bytes = asset ? g_bytes_new(asset->bytes.data(), asset->bytes.size())
                                  : g_bytes_new_static("Not Found", 9);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const char* type = asset ? asset->mimeType.c_str() : "text/plain";
  // The headers replace what the response had: the type goes in with them.
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

gboolean InterfaceView::onMessage(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) {
  auto* view = static_cast<InterfaceView*>(self);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // Checked on every message: the page must be the interface's and know this load's secret.
  if (!view->showsInterface() || !jsc_value_is_string(message)) {
    pending->answer(encodeReply(
        platform::ChannelError{"FORBIDDEN", "this page may not call the host", std::nullopt}));
    return TRUE;
  }
  g_autofree char* text = jsc_value_to_string(message);
  PageMessage read = readPageMessage(text, view->token_);
  if (auto* error = std::get_if<platform::ChannelError>(&read)) {
    pending->answer(encodeReply(*error));
    return TRUE;
  }
  if (auto* handler = std::get_if<PageHandler>(&read)) {
    if (view->pageHandlers_.change(*handler)) {
      view->link_.pageHandlerChanged(handler->channel, handler->set);
    }
    pending->answer(encodeReply(platform::Value()));
    return TRUE;
  }
  auto& call = std::get<PageCall>(read);
  view->link_.deliver(call.channel, platform::ChannelCall{call.method, std::move(call.arguments)},
                      platform::ChannelReply([pending](platform::ReplyValue value) {
                        pending->answer(encodeReply(value));
                      }));
  return TRUE;
}

gboolean InterfaceView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* view = static_cast<InterfaceView*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only a response tells the main frame's load from a frame's: the main frame shows the
    // interface's origin or nothing new (after a redirect, a script's navigation, a form, a
    // refresh, a blob: or data: page), and the interface stays.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (view->origin_.empty() ||
        !webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      return FALSE;
    }
    const char* uri =
        webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
    if (uri != nullptr && view->isOwn(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool own = view->isOwn(uri);
  const bool byPerson =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (!own && byPerson)) {
    // The interface stays: a person's link out of it, or one that asks for a window, goes to
    // the user's browser.
    webkit_policy_decision_ignore(decision);
    if (!own && isWebUrl(uri)) view->link_.openExternally(uri);
    return TRUE;
  }
  if (!view->origin_.empty() && uri.starts_with("about:blank")) {
    // A blank page answers no response to refuse: it is refused here, where a frame's
    // navigation cannot be told from the main frame's (a frame keeps the blank page it has).
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void InterfaceView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* view = static_cast<InterfaceView*>(self);
  if (event != WEBKIT_LOAD_COMMITTED || view->origin_.empty()) return;
  // The page's handlers go with it.
  view->pageGone();
  // A page of another origin that got past the checks gives way to the interface again.
  if (!view->showsInterface()) webkit_web_view_load_uri(view->view_, view->startUrl_.c_str());
}

void InterfaceView::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
  auto* view = static_cast<InterfaceView*>(self);
  PELMAR_LOG(Warning, "pelmar: the interface's web process ended (%s)",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  view->pageGone();
  if (view->startUrl_.empty() || view->reloadSource_ != 0) return;
  const auto delay = view->crashReloads_.afterCrash(CrashReloads::Clock::now());
  if (!delay) {
    PELMAR_LOG(Warning, "pelmar: the interface is not reloaded again before it is asked for");
    gtk_stack_set_visible_child_name(GTK_STACK(view->stack_), "crashed");
  } else if (delay->count() == 0) {
    view->reload();
  } else {
    view->reloadSource_ = g_timeout_add(
        static_cast<guint>(delay->count()),
        [](gpointer data) -> gboolean {
          auto* later = static_cast<InterfaceView*>(data);
          later->reloadSource_ = 0;
          later->reload();
          return G_SOURCE_REMOVE;
        },
        view);
  }
}

void InterfaceView::onReloadClicked(GtkButton*, gpointer self) {
  auto* view = static_cast<InterfaceView*>(self);
  // The person asked: the crashes before count no more.
  view->crashReloads_.forget();
  view->reload();
}

void InterfaceView::reload() {
  gtk_stack_set_visible_child(GTK_STACK(stack_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, startUrl_.c_str());
}

void InterfaceView::pageGone() {
  for (const std::string& channel : pageHandlers_.clear()) link_.pageHandlerChanged(channel, false);
}

void InterfaceView::send(HostCall call) {
  outgoing_.push_back(std::move(call));
  if (flushSource_ != 0) return;
  flushSource_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* view = static_cast<InterfaceView*>(self);
        view->flushSource_ = 0;
        view->flush();
        return G_SOURCE_REMOVE;
      },
      this);
}

void InterfaceView::flush() {
  std::vector<HostCall> calls = std::move(outgoing_);
  outgoing_.clear();
  // A page of another origin hears nothing of the host.
  if (calls.empty() || !showsInterface()) return;
  const std::string script = deliveryScript(calls);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace pelmar::ui
