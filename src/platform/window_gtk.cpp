// The window over GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/window.h"

namespace tessary::platform {

namespace {

using json = nlohmann::json;

// The page's handler name; every frame sees it, only the secret opens it.
constexpr const char* kHandler = "tessary";
// Within this many pixels of an edge a press resizes a frameless window.
constexpr int kEdge = 5;
// The desk keeps at most 10 app frames loaded; a list longer than this is
// cut, and a frame cut off asks in vain.
constexpr size_t kMaxDeviceFrames = 32;

bool secretMatches(std::string_view given, std::string_view secret);
// The script keeps the page's listeners by event name and passes events to them through
// `__tessaryEvent`. `post` merges the secret in last, so a `secret` field in the message cannot
// displace it. Both window properties are made with `defineProperty`, whose defaults leave them
// neither writable nor configurable. The handler's name is written out in the script and must stay
// equal to `kHandler`. A new document starts with no listeners, so the page has to register them
// on every load.
std::string bindingScript(const std::string& secret);

// 32 random bytes from the kernel, written as 64 lowercase hex digits.
std::string newSecret() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The kernel may give fewer bytes than asked, or -1 when a signal interrupts. Only a positive
    // count moves `got`, so the next round asks for just the rest: after 20 bytes, for 12 more at
    // `bytes + 20`.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: 0x3f gives 3 and 15, so "3f".
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The thread that runs the toolkit, set before the window is made.
std::atomic<std::thread::id> gToolkitThread;
// False on every thread until `runWindow` has stored an id, since the default id belongs to no
// running thread.
bool onToolkitThread() { return std::this_thread::get_id() == gToolkitThread.load(); }

// Queues `run(data)` for the toolkit's loop. g_main_context_invoke would run
// it at once on a thread that can take the context, which another thread
// can before the loop has started: GTK and WebKit then abort.
void toToolkit(GSourceFunc run, gpointer data) {
  // On the toolkit's own thread the work is done before this returns, so a window call made in the
  // `startup` hook takes effect although the loop is not running yet. From another thread it waits
  // for the loop's next idle moment.
  if (onToolkitThread()) g_main_context_invoke(nullptr, run, data);
  else g_idle_add(run, data);
}

// Runs `f` on the toolkit's thread and waits for its answer; once the loop
// has ended, `fallback` without waiting.
template <class T>
T onMain(const std::atomic<bool>& ended, T fallback, std::function<T()> f) {
  // Waiting here would block the one thread that can run the job, so it never goes through the
  // queue.
  if (onToolkitThread()) return f();
  if (ended) return fallback;
  // The job lives on the heap because the waiter may give up while it is still queued; its
  // callback owns and frees it, not this function.
  struct Job {
    std::function<T()> f;
    std::promise<T> done;
  };
  auto* job = new Job{std::move(f), {}};
  auto answer = job->done.get_future();
  toToolkit(
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(p));
        j->done.set_value(j->f());
        return G_SOURCE_REMOVE;
      },
      job);
  // A job still queued when the loop ends may never run, and a plain `get` would then wait for
  // ever. Looking at `ended` every 200 ms bounds that: the caller gets `fallback` at most about
  // 200 ms after the flag is set.
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (ended) return fallback;
  }
  return answer.get();
}

// Runs `f` on the toolkit's thread later (at once when on it already).
void post(std::function<void()> f) {
  // The callable is moved to the heap since it outlives this call when another thread posts it;
  // the callback frees it after its one run.
  auto* job = new std::function<void()>(std::move(f));
  toToolkit(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> j(static_cast<std::function<void()>*>(p));
        (*j)();
        return G_SOURCE_REMOVE;
      },
      job);
}

// `make` builds the window, `run` drives the loop and takes the window down. Calls that answer
// nothing go through `onWindow`, those that answer through `onMain`, so GTK is touched on the
// toolkit's thread alone. What the page sends arrives in `onMessage` and is settled by `answer`.
class GtkWindowHandle : public Window {
 public:
  // Options and hooks are copied, so the caller's need not outlive the constructor. The secret is
  // made once per window, and a reloaded page gets the same one.
  GtkWindowHandle(const WindowOptions& options, const WindowHooks& hooks)
      : options_(options), hooks_(hooks), secret_(newSecret()) {}

  // `loop_` is still null when `make` failed on the display. The widgets are not released here:
  // `run` destroys them.
  ~GtkWindowHandle() override {
    if (loop_) g_main_loop_unref(loop_);
  }

  // Returns the error's text, or empty on success. `run` needs the loop, view and window made
  // here, so it may follow only an empty answer.
  std::string make();
  void run();

  void show() override {
    onWindow([this] {
      gtk_widget_show(window_);
      // Showing does nothing to a window already visible behind others; presenting brings it
      // forward.
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hide() override {
    onWindow([this] { gtk_widget_hide(window_); });
  }
  void minimise() override {
    onWindow([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
  }
  void unminimise() override {
    onWindow([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
  }
  void toggleMaximise() override {
    onWindow([this] {
      if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
      else gtk_window_maximize(GTK_WINDOW(window_));
    });
  }
  bool minimised() override {
    return onMain<bool>(ended_, false, [this] {
      // GTK 3 has no getter for the minimised state, so it is read from the underlying GDK window,
      // which is null until the widget is realised; that counts as not minimised.
      GdkWindow* gw = gtk_widget_get_window(window_);
      return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  bool maximised() override {
    return onMain<bool>(ended_, false, [this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) != 0; });
  }
  // Width and height are two separate trips to the toolkit's thread, so a resize in between can
  // give a pair that never existed together.
  int width() override { return size().first; }
  int height() override { return size().second; }
  void setAlwaysOnTop(bool on) override {
    onWindow([this, on] { gtk_window_set_keep_above(GTK_WINDOW(window_), on); });
  }
  void setTitle(const std::string& title) override {
    // The title is captured by value: from another thread this runs after the caller's string may
    // be gone.
    onWindow([this, title] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
  }
  // An empty payload becomes null: `emit("sync", "")` evaluates `window.__tessaryEvent &&
  // window.__tessaryEvent("sync",null)`. The guard makes an event that comes before the binding a
  // no-op. The payload goes in as it stands, so it must be valid JSON, and the name must be UTF-8
  // or `dump` throws.
  void emit(const std::string& event, const std::string& payloadJSON) override {
    // Both parts are JSON, so the script holds no text of the sender's.
    std::string script = "window.__tessaryEvent && window.__tessaryEvent(" + json(event).dump() + "," +
                         (payloadJSON.empty() ? std::string("null") : payloadJSON) + ")";
    onWindow([this, script] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }
  std::string pickFolder(const std::string& title) override {
    return onMain<std::string>(ended_, "", [this, title] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_),
                                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
      std::string chosen;
      // This runs a nested loop, so other queued work and page messages are still handled while
      // the dialog is open; the calling thread waits until it is closed.
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The name is null when the choice has no local path, which the caller sees as a cancel.
        // GTK hands the string over, hence the `g_free`.
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          chosen = name;
          g_free(name);
        }
      }
      gtk_widget_destroy(dialog);
      return chosen;
    });
  }
  void quit() override {
    onWindow([this] {
      // The hook's true means "stay open". It runs on the toolkit's thread, so a slow hook freezes
      // the window.
      if (!askClose()) endLoop();
    });
  }
  void close() override {
    onWindow([this] { endLoop(); });
  }

 private:
  // Runs `f` on the toolkit's thread while the window is there.
  void onWindow(std::function<void()> f) {
    // `ended_` is looked at when the job runs, not when it is queued: `run` drains the queue after
    // destroying the window, and a late job would otherwise use a dead widget.
    post([this, f = std::move(f)] {
      if (!ended_) f();
    });
  }
  std::pair<int, int> size() {
    return onMain<std::pair<int, int>>(ended_, {0, 0}, [this] {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      return std::pair{w, h};
    });
  }
  // With no hook set the answer is false, so the window closes.
  bool askClose() { return hooks_.beforeClose && hooks_.beforeClose(); }
  // Only tells the loop to return; the hooks and the teardown that follow belong to `run`.
  void endLoop() {
    if (loop_) g_main_loop_quit(loop_);
  }

  void onMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void answer(WebKitScriptMessageReply* reply, JSCContext* context, const CallAnswer& a);

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWindowHandle*>(self);
    if (!w->askClose()) w->endLoop();
    // TRUE also stops GTK's default handling, which would destroy the window under the running
    // loop, or even after the hook had refused.
    return TRUE;  // the window goes when the loop has ended
  }
  static gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer);
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
    static_cast<GtkWindowHandle*>(self)->onMessage(value, reply);
    return TRUE;
  }
  // GLib delivers the signal from the main loop, not in a signal handler's context, so the hook
  // may do ordinary work. Staying installed lets a second signal ask again after a refused quit,
  // and keeps the source ids valid for `run` to remove.
  static gboolean onSignal(gpointer self) {
    auto* w = static_cast<GtkWindowHandle*>(self);
    if (w->hooks_.quit) w->hooks_.quit();
    else w->quit();
    return G_SOURCE_CONTINUE;
  }

  // `serveAsset` holds a pointer to this member, so the copy must stay in place as long as the web
  // context may ask for files.
  WindowOptions options_;
  WindowHooks hooks_;
  std::string secret_;
  // Both widgets are made in `make`. The view is the window's child and goes with it.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Set once by `run` when the loop has returned and never cleared; atomic because waiting threads
  // read it.
  std::atomic<bool> ended_{false};
  // The frames that may ask for devices, as the page last said; toolkit's
  // thread only.
  std::vector<DeviceFrame> deviceFrames_;
  // The last press, which a drag started from the page continues.
  guint pressButton_ = 1;
  // In root (screen) coordinates, as the window manager expects them when a move begins.
  int pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = 0;
};

std::string pageURI(const std::string& path) {
  return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + path;
}

// Goes by suffix, and case counts: "a.PNG" is sent as plain bytes. Scripts need their type right,
// as browsers refuse a module served as anything but JavaScript.
std::string contentType(const std::string& path) {
  auto ends = [&](const char* ext) { return g_str_has_suffix(path.c_str(), ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

// Called for each request under the page's scheme; `self` is the options, not the window. A wrong
// host, an unset `asset` and an unknown path all end in the same "not found".
void serveAsset(WebKitURISchemeRequest* request, gpointer self) {
  const auto* options = static_cast<const WindowOptions*>(self);
  std::string host;
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
      // When the URI does not parse or has no host, `host` stays empty and the comparison below
      // fails.
      if (const char* h = g_uri_get_host(parsed)) host = h;
      g_uri_unref(parsed);
    }
  }
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // "/index.html" has become "index.html" by now, and a bare "/" is empty, which stands for the
  // start page.
  if (path.empty()) path = options->startPath;
  std::optional<std::string_view> body;
  if (host == kPageHost && options->asset) body = options->asset(path);
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The embedded bytes live as long as the program.
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), contentType(path).c_str());
  // The request holds its own reference to the stream.
  g_object_unref(stream);
}

gboolean GtkWindowHandle::onPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  // GTK sends a double click's extra event besides the plain presses; it must not count as another
  // press.
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  // Recorded before the edge tests and for any button, since a later `startDrag` from the page has
  // no event of its own to hand to the window manager.
  w->pressButton_ = e->button;
  w->pressX_ = static_cast<int>(e->x_root);
  w->pressY_ = static_cast<int>(e->y_root);
  w->pressTime_ = e->time;
  if (!w->options_.frameless || e->button != 1 || gtk_window_is_maximized(GTK_WINDOW(w->window_))) return FALSE;
  int width = 0, height = 0, ox = 0, oy = 0;
  gtk_window_get_size(GTK_WINDOW(w->window_), &width, &height);
  gdk_window_get_origin(gtk_widget_get_window(w->window_), &ox, &oy);
  // Root position less the window's origin. With the origin at (100, 50) and a width of 1120, a
  // press at (1216, 52) becomes (1116, 2): 1116 >= 1115 is right, 2 < 5 is top, so the north-east
  // corner is dragged.
  int x = static_cast<int>(e->x_root) - ox, y = static_cast<int>(e->y_root) - oy;
  bool left = x < kEdge, right = x >= width - kEdge, top = y < kEdge, bottom = y >= height - kEdge;
  if (!left && !right && !top && !bottom) return FALSE;
  // Corners are tried before plain sides; otherwise a press in a corner would resize in one
  // direction only.
  GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                       : left   ? GDK_WINDOW_EDGE_WEST
                                : GDK_WINDOW_EDGE_EAST;
  gtk_window_begin_resize_drag(GTK_WINDOW(w->window_), edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  // TRUE keeps the press from the page; the FALSE returns above let it through.
  return TRUE;
}

// The top frame stays on the window's own page; new windows are not made.
gboolean GtkWindowHandle::onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // Navigation is left to WebKit's default; the check is made once the response is known. FALSE
  // always means "not decided here".
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(d);
  // Subframes and subresources pass, so frames inside the page may load from other origins.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (uri && g_str_has_prefix(uri, pageURI("").c_str())) return FALSE;
  // Dropping the response leaves the present page in place.
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// A frame's permissions policy blocks a request before it comes here: the
// framing page lets the desk's frame pass camera, microphone and location
// on, and the desk passes each on to an app's frame as the app's permissions
// named it when the frame was made. The toolkit tells no request's origin,
// so what comes here is granted only when every frame that the page says
// may ask for the device is granted it now (`device`), which refuses a
// frame made before its app's permissions were taken away. A screen capture
// and every other kind is refused.
gboolean GtkWindowHandle::onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  // Stays empty for a screen capture and for kinds not named below, and an empty list is denied.
  std::vector<Device> asked;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (!webkit_user_media_permission_is_for_display_device(media)) {
      if (webkit_user_media_permission_is_for_audio_device(media)) asked.push_back(Device::microphone);
      if (webkit_user_media_permission_is_for_video_device(media)) asked.push_back(Device::camera);
    }
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    asked.push_back(Device::location);
  }
  bool grant = !asked.empty();
  for (Device d : asked) {
    // One request gets one answer: when microphone and camera are asked for together and only the
    // camera is granted, the whole request is denied.
    grant = grant && (!w->hooks_.device || grantedToEveryAsker(w->deviceFrames_, d, w->hooks_.device));
  }
  if (grant) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

// The page's frames that may ask for devices: [{origin, devices: [names]}].
std::vector<DeviceFrame> deviceFramesOf(const json& list) {
  std::vector<DeviceFrame> out;
  if (!list.is_array()) return out;
  for (const auto& f : list) {
    // The limit counts frames kept, not malformed entries skipped.
    if (out.size() == kMaxDeviceFrames) break;
    if (!f.is_object()) continue;
    auto origin = f.find("origin");
    if (origin == f.end() || !origin->is_string()) continue;
    // A frame without a `devices` list is kept with none, so it never counts as an asker.
    DeviceFrame frame{origin->get<std::string>(), {}};
    auto devices = f.find("devices");
    if (devices != f.end() && devices->is_array()) {
      for (const auto& name : *devices) {
        for (Device d : kDevices) {
          // Unknown names are passed over. A name given twice is stored twice, which changes
          // nothing, as `grantedToEveryAsker` only looks whether the device is there.
          if (name.is_string() && name.get<std::string>() == deviceName(d)) frame.devices.push_back(d);
        }
      }
    }
    out.push_back(std::move(frame));
  }
  return out;
}

std::string GtkWindowHandle::make() {
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
  loop_ = g_main_loop_new(nullptr, FALSE);

  WebKitWebsiteDataManager* data = nullptr;
  if (!options_.dataDir.empty()) {
    std::string cache = options_.dataDir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", options_.dataDir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  WebKitWebContext* context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  // The scheme has to be known to the context before the view loads its first page.
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serveAsset, &options_, nullptr);
  // Browser features kept for secure contexts, camera and microphone capture among them, need the
  // page's scheme to count as secure.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                         std::string(kPageScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The "with reply" form makes the page's `postMessage` return a promise, which `answer` settles.
  // The signal's detail after "::" must be the same handler name.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(onScriptMessage), this);
  std::string only = pageURI("*");
  const char* allow[] = {only.c_str(), nullptr};
  WebKitUserScript* binding =
      webkit_user_script_new(bindingScript(secret_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, binding);
  webkit_user_script_unref(binding);

  // Context and content manager can be given only at construction, so both are complete before
  // this. The view takes its own references, and ours are dropped below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (options_.mockCapture) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // Bytes to the 0 to 1 range: 246 becomes about 0.965.
  GdkRGBA bg{options_.background[0] / 255.0, options_.background[1] / 255.0, options_.background[2] / 255.0,
             options_.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(onPermission), this);
  // Connected handlers run before the view's own, so `onPress` can take an edge press before the
  // page sees it.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onPress), this);
  // A crashed page would leave the window blank: it is loaded again.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer) {
                     // An end that the program itself asked for is not undone.
                     if (why != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
                   }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry min{};
  min.min_width = options_.minWidth;
  min.min_height = options_.minHeight;
  // Only the minimum fields are filled in, and the mask says to read no others.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
  // Without decorations the window manager offers no border or title bar: `onPress` stands in for
  // the one, the page's `startDrag` for the other.
  gtk_window_set_decorated(GTK_WINDOW(window_), !options_.frameless);
  if (options_.maximised) gtk_window_maximize(GTK_WINDOW(window_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  return "";
}

void GtkWindowHandle::run() {
  guint sigint = g_unix_signal_add(SIGINT, onSignal, this);
  guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
  // Comes before the load, so the application has its handle before the page can send "ready" or a
  // call.
  if (hooks_.startup) hooks_.startup(*this);
  webkit_web_view_load_uri(view_, pageURI(options_.startPath).c_str());
  gtk_widget_show_all(window_);
  g_main_loop_run(loop_);
  // Must come before the hook and the destruction: from here queued window calls do nothing and
  // waiting threads get their fallback.
  ended_ = true;
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (hooks_.shutdown) hooks_.shutdown();
  gtk_widget_destroy(window_);
  // What the destruction queued (the web process's end) runs out.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void GtkWindowHandle::answer(WebKitScriptMessageReply* reply, JSCContext* context, const CallAnswer& a) {
  // A failure rejects the page's promise with this message.
  if (!a.ok) {
    webkit_script_message_reply_return_error_message(reply, a.error.c_str());
    return;
  }
  JSCValue* value = jsc_value_new_from_json(context, a.json.empty() ? "null" : a.json.c_str());
  // When the text yields no value the page gets null, rather than a promise left open.
  if (!value) value = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Runs on the toolkit's thread, so GTK may be used directly here. The secret is checked before
// `kind` is looked at, and each branch answers the message once, the "call" branch later from its
// thread.
void GtkWindowHandle::onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  json msg;
  if (char* text = jsc_value_to_json(value, 0)) {
    // Parsing is told not to throw; bad text gives a discarded value, which is no object and is
    // refused below.
    msg = json::parse(text, nullptr, false);
    g_free(text);
  }
  // A missing field and one that is not a string both read as "", which matches no kind, act or
  // secret.
  auto field = [&](const char* key) -> std::string {
    auto it = msg.is_object() ? msg.find(key) : msg.end();
    return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // Another frame's message: no answer that tells it anything.
  if (!msg.is_object() || !secretMatches(field("secret"), secret_)) {
    webkit_script_message_reply_return_error_message(reply, "not available");
    return;
  }
  const std::string kind = field("kind");
  if (kind == "ready") {
    if (hooks_.domReady) hooks_.domReady();
    answer(reply, context, {});
    return;
  }
  if (kind == "win") {
    // An unknown act, like a drag while maximised, does nothing and answers null. The drag
    // continues the press that `onPress` recorded.
    const std::string act = field("act");
    CallAnswer a;
    if (act == "min") gtk_window_iconify(GTK_WINDOW(window_));
    else if (act == "max") toggleMaximise();
    else if (act == "ismax") a.json = gtk_window_is_maximized(GTK_WINDOW(window_)) ? "true" : "false";
    else if (act == "drag" && !gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(pressButton_), pressX_, pressY_, pressTime_);
    answer(reply, context, a);
    return;
  }
  if (kind == "frames") {
    auto list = msg.find("frames");
    // Each message replaces the whole list. A missing one empties it, and with a `device` hook set
    // nothing is granted then.
    deviceFrames_ = deviceFramesOf(list != msg.end() ? *list : json());
    answer(reply, context, {});
    return;
  }
  if (kind != "call" || !hooks_.call) {
    webkit_script_message_reply_return_error_message(reply, "not available");
    return;
  }
  std::string fn = field("fn");
  auto args = msg.find("args");
  // The hook gets a JSON array whatever the page sent.
  std::string argsJSON = args != msg.end() && args->is_array() ? args->dump() : "[]";
  // WebKit's own reference may end when the signal handler returns, long before the call does, so
  // reply and context are held until the answer is given.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The call may outlast the window (a sync of several minutes): it holds
  // its own copy of the hook, and its answer is dropped once the loop ended.
  std::thread([this, call = hooks_.call, fn = std::move(fn), argsJSON = std::move(argsJSON), reply, context] {
    // An exception leaving the hook would end the whole program, as nothing on this thread catches
    // it; failures belong in `CallAnswer`.
    CallAnswer a = call(fn, argsJSON);
    // The reply and the script context belong to the toolkit's thread, so both the answer and the
    // release of the references go back there.
    post([this, a = std::move(a), reply, context] {
      answer(reply, context, a);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }).detach();
}

// Whether a message carries the secret (in constant time).
bool secretMatches(std::string_view given, std::string_view secret) {
  // An empty secret matches nothing, not even an empty `given`.
  if (given.size() != secret.size() || secret.empty()) return false;
  unsigned char diff = 0;
  // Differences pile up in `diff` with no early exit, so the time taken does not show where the
  // first wrong character is. 'a' against 'c' leaves 2 there, and no later match clears it.
  for (size_t i = 0; i < secret.size(); i++) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

// The binding given to the top frame: `tessaryToolkit`, the secret inside.
std::string bindingScript(const std::string& secret) {
  // The handler is taken now, before any script of the page can replace it.
  return R"JS((() => {
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessary;
  if (!handler) return;
  const secret = )JS" + json(secret).dump() + R"JS(;
  const post = (m) => handler.postMessage(Object.assign({}, m, { secret }));
  const handlers = Object.create(null);
  const toolkit = Object.freeze({
    call: (fn, args) => post({ kind: "call", fn: String(fn), args: Array.isArray(args) ? args : [] }),
    on: (name, h) => { (handlers[name] = handlers[name] || []).push(h); },
    minimise: () => { post({ kind: "win", act: "min" }); },
    toggleMaximise: () => { post({ kind: "win", act: "max" }); },
    isMaximised: () => post({ kind: "win", act: "ismax" }),
    startDrag: () => { post({ kind: "win", act: "drag" }); },
    frames: (list) => { post({ kind: "frames", frames: Array.isArray(list) ? list : [] }); },
  });
  Object.defineProperty(window, "tessaryToolkit", { value: toolkit });
  Object.defineProperty(window, "__tessaryEvent", {
    value: (name, data) => { for (const h of handlers[name] || []) { try { h(data); } catch (e) { console.error(e); } } },
  });
  const ready = () => post({ kind: "ready" });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();)JS";
}

}  // namespace

// Blocks the calling thread, which becomes the toolkit's thread. The handle lives on this stack,
// which is why the reference given to `startup` ends with the return.
std::string runWindow(const WindowOptions& options, const WindowHooks& hooks) {
  gToolkitThread = std::this_thread::get_id();
  GtkWindowHandle window(options, hooks);
  // On this path no hook has run, neither `startup` nor `shutdown`.
  if (std::string err = window.make(); !err.empty()) return err;
  window.run();
  return "";
}

}  // namespace tessary::platform
