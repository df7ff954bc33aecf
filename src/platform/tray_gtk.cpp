// The tray on Linux: a StatusNotifierItem of our own over GDBus with its menu
// as a DBusMenu object of our own, so a left click can mean "open" and the
// tooltip is ours; where no StatusNotifierWatcher runs, a GtkStatusIcon in the
// X tray. Both objects are on the bus before the item's name is asked for,
// so no host ever reads an item whose menu is not there yet.
#include "platform/tray.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtk/gtk.h>

#include "platform/session_bus.h"

namespace tessary::platform {
// Outside the unnamed namespace: Tray::Impl holds them.
struct TrayEntry {
  bool separator = false;
  // Kept as given; menuLabel doubles the underscores when it goes out over D-Bus.
  std::string title;
  GtkWidget* gtk = nullptr;
};

namespace {

// A host given just a bus name looks for the item at this path, and registerItem sends no path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kIndexKey = "tessary-item";

// GDBus holds callers to this description: undeclared methods and wrong argument types are refused
// before the handlers in exportItem run, and property must return the type declared here for each
// name.
constexpr const char* kItemXML = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg type="s"/></signal>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
</interface>
</node>)xml";

// The menu's side of the DBusMenu protocol: the root (id 0) and one entry
// per item or separator (id = its index + 1), with no submenus.
constexpr const char* kMenuXML = R"xml(<node>
<interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
    <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
    <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/>
  </method>
  <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
    <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
</interface>
</node>)xml";

// The layout never changes: only labels do, told as property updates.
constexpr guint32 kMenuRevision = 1;

// Reads byte by byte, so p needs no alignment; the bytes 02 01 give 0x0102, or 258. The caller
// checks that the bytes are there.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  // Widened before shifting: a top byte of 0x80 or more shifted by 24 would not fit a signed int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Returns a reference the caller owns, or null when the bytes are not a PNG that decodes.
GdkPixbuf* decodePNG(const unsigned char* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixbuf belongs to the loader, so without this reference it would go with the loader
    // below.
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// DBusMenu labels take "_" as a mnemonic mark: a literal one is doubled.
std::string menuLabel(const std::string& title) {
  // "my_file" becomes "my__file", which a host shows as "my_file". The GTK menu does not use this:
  // its items are made with plain labels, where an underscore has no special meaning.
  std::string out;
  for (char c : title) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

}  // namespace

// GtkStatusIcon has been deprecated since GTK 3.14 and is still the only
// way into an X tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
struct Tray::Impl {
  Handlers handlers;
  std::vector<GdkPixbuf*> images;  // smallest first
  // The position is the number addItem returns and, plus one, the menu id on the bus: item,
  // separator, item take positions 0, 1, 2 and ids 1, 2, 3. kMenuRevision stays constant, so the
  // list must be complete before run.
  std::vector<TrayEntry> entries;
  std::string tooltip;

  GMainLoop* loop = nullptr;
  // A watcher that restarts gets the item registered again; this keeps the shown handler from
  // running a second time.
  bool shownSaid = false;
  // Changes once: to item when a watcher appears, or to fallback when none is there or the objects
  // cannot be exported. Neither of those is left again.
  enum class Mode { undecided, item, fallback } mode = Mode::undecided;

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GDBusNodeInfo* menuNode = nullptr;
  // Zero means not registered; teardown and the signal senders test for it.
  guint objectID = 0, menuID = 0, ownID = 0, watchID = 0;
  // The name told to the watcher: our well-known one, or the connection's unique name if that
  // could not be had.
  std::string busName;

  bool gtkUp = false;
  GtkStatusIcon* status = nullptr;
  GtkWidget* gtkMenu = nullptr;

  // Releases the images alone; what run creates is released by teardown.
  ~Impl() {
    for (GdkPixbuf* p : images) g_object_unref(p);
  }

  // Runs `f` on the loop's thread, after the calls posted before it.
  void post(std::function<void(Impl&)> f) {
    using Job = std::pair<Impl*, std::function<void(Impl&)>>;
    // May be called from any thread. It queues on the default main context, the one run's loop
    // serves, so a job posted before run waits for it. The job holds a bare Impl pointer, so the
    // Tray must outlive the job's run. Sources of equal priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          job->second(*job->first);
          return G_SOURCE_REMOVE;
        },
        new Job(this, std::move(f)), [](gpointer data) { delete static_cast<Job*>(data); });
  }

  void sayShown() {
    if (shownSaid) return;
    shownSaid = true;
    if (handlers.shown) handlers.shown();
  }

  void choose(size_t index) {
    if (handlers.chosen) handlers.chosen(index);
  }

  // The image for `size` pixels: the smallest that is as large, scaled.
  GdkPixbuf* imageFor(int size) {
    // With images of 16, 32 and 48 pixels, 24 takes the 32 and scales it down, while 64 finds none
    // large enough and scales the 48 up. The result is a new reference on both paths, for the
    // caller to release.
    if (images.empty()) return nullptr;
    GdkPixbuf* pick = images.back();
    for (GdkPixbuf* p : images) {
      if (gdk_pixbuf_get_width(p) >= size) {
        pick = p;
        break;
      }
    }
    if (gdk_pixbuf_get_width(pick) == size) return GDK_PIXBUF(g_object_ref(pick));
    return gdk_pixbuf_scale_simple(pick, size, size, GDK_INTERP_BILINEAR);
  }

  // The icon as the item protocol carries it: ARGB32 in network byte order.
  GVariant* pixmaps() {
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a(iiay)"));
    for (GdkPixbuf* p : images) {
      int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
      int stride = gdk_pixbuf_get_rowstride(p), channels = gdk_pixbuf_get_n_channels(p);
      const guchar* px = gdk_pixbuf_read_pixels(p);
      std::vector<guchar> argb;
      argb.reserve(static_cast<size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Rows may be padded, so they are found by the stride: 10 pixels of 3 channels fill 30
          // bytes while the stride may be 32.
          const guchar* q = px + y * stride + x * channels;
          // A pixbuf holds R, G, B, A and the protocol wants A first: 10, 20, 30, 255 goes out as
          // 255, 10, 20, 30. An image without alpha counts as opaque.
          argb.push_back(channels == 4 ? q[3] : 255);
          argb.push_back(q[0]);
          argb.push_back(q[1]);
          argb.push_back(q[2]);
        }
      }
      // Copies the bytes, so argb may end with this pass; the @ay below takes over the floating
      // reference.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&all, "(ii@ay)", w, h, bytes);
    }
    return g_variant_builder_end(&all);
  }

  // Answers one property read for the item with a floating value that GDBus takes over. A name in
  // kItemXML whose type is not a string needs its own test here, since the last line answers with
  // an empty string.
  GVariant* property(const char* name) {
    std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("vellumark-tessary");
    if (n == "Title") return g_variant_new_string(tooltip.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps();
    // An empty array has no element to show its type, so the type is spelled out.
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    }
    // False tells a host that a left click means Activate, not the menu.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names and the theme path
  }

  void emitItem(const char* signal) {
    if (bus && objectID) {
      g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, nullptr, nullptr);
    }
  }

  // The signals carry no value: a host reads the properties again, so tooltip must be set
  // beforehand. Without a fallback icon status is null; one made later takes the text in
  // startFallback.
  void applyTooltip() {
    emitItem("NewToolTip");
    emitItem("NewTitle");
    if (status) gtk_status_icon_set_tooltip_text(status, tooltip.c_str());
  }

  void applyTitle(size_t index) {
    TrayEntry& e = entries[index];
    if (bus && menuID) {
      GVariantBuilder updated;
      g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
      g_variant_builder_add(&updated, "(i@a{sv})", static_cast<gint32>(index + 1), menuProperties(index + 1, nullptr));
      g_dbus_connection_emit_signal(bus, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                    g_variant_new("(a(ia{sv})@a(ias))", &updated,
                                                  g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
                                    nullptr);
    }
    if (e.gtk) gtk_menu_item_set_label(GTK_MENU_ITEM(e.gtk), e.title.c_str());
  }

  // Menu ids: 0 the root, index + 1 an entry.
  bool menuIDKnown(gint32 id) const { return id >= 0 && static_cast<size_t>(id) <= entries.size(); }

  // The properties of menu entry `id` that differ from the protocol's
  // defaults, only those in `wanted` (nullptr or empty: all).
  GVariant* menuProperties(size_t id, const gchar* const* wanted) {
    auto want = [wanted](const char* name) {
      if (!wanted || !*wanted) return true;
      for (const gchar* const* w = wanted; *w; ++w) {
        if (std::strcmp(*w, name) == 0) return true;
      }
      return false;
    };
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (want("children-display")) g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (entries[id - 1].separator) {
      if (want("type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else if (want("label")) {
      g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(entries[id - 1].title).c_str()));
    }
    return g_variant_builder_end(&props);
  }

  // The (ia{sv}av) layout of `id`, its entries below it if `depth` allows.
  GVariant* menuLayout(size_t id, gint32 depth, const gchar* const* wanted) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 stops at the root itself and -1 means no limit. Entries have no children, so the
    // recursion goes one level down whatever depth is passed on: -1 becomes -2 for an entry, which
    // ignores it.
    if (id == 0 && depth != 0) {
      for (size_t i = 1; i <= entries.size(); ++i) {
        g_variant_builder_add(&children, "v", menuLayout(i, depth - 1, wanted));
      }
    }
    return g_variant_new("(i@a{sv}av)", static_cast<gint32>(id), menuProperties(id, wanted), &children);
  }

  // A host's event on entry `id`; false: no such entry.
  bool menuEvent(gint32 id, const gchar* event) {
    if (!menuIDKnown(id)) return false;
    // Id 3 chooses item 2. Other events, such as hovered or opened, and clicks on the root or a
    // separator are accepted without effect.
    if (id > 0 && !entries[id - 1].separator && std::strcmp(event, "clicked") == 0) choose(static_cast<size_t>(id - 1));
    return true;
  }

  // Runs one DBusMenu call on the loop's thread. A branch must answer the invocation exactly once,
  // since answering gives it up; a call left unanswered would keep the host waiting until its
  // timeout.
  void menuCall(const gchar* method, GVariant* params, GDBusMethodInvocation* call) {
    auto noSuchEntry = [call](gint32 id) {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
    };
    std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      const gchar** wanted = nullptr;
      // The ^a&s format allocates the array but borrows the strings from params, hence g_free for
      // the array alone.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &wanted);
      if (menuIDKnown(parent)) {
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(u@(ia{sv}av))", kMenuRevision, menuLayout(static_cast<size_t>(parent), depth, wanted)));
      } else {
        noSuchEntry(parent);
      }
      g_free(wanted);
    } else if (m == "GetGroupProperties") {
      GVariant* ids = g_variant_get_child_value(params, 0);
      const gchar** wanted = nullptr;
      g_variant_get_child(params, 1, "^a&s", &wanted);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gsize count = 0;
      const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      for (gsize k = 0; k < count; ++k) {
        if (!menuIDKnown(list[k])) continue;
        g_variant_builder_add(&out, "(i@a{sv})", list[k], menuProperties(static_cast<size_t>(list[k]), wanted));
      }
      // No ids asks for every entry.
      for (size_t id = 0; count == 0 && id <= entries.size(); ++id) {
        g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(id), menuProperties(id, wanted));
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &out));
      g_free(wanted);
      g_variant_unref(ids);
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* value = nullptr;
      if (menuIDKnown(id)) {
        const gchar* wanted[] = {name, nullptr};
        // The builder's result is floating; sinking it gives a reference to release once the
        // lookup has its own.
        GVariant* props = g_variant_ref_sink(menuProperties(static_cast<size_t>(id), wanted));
        // Unwraps the variant and returns a new reference, or null when the entry does not carry
        // the name, as with a label on a separator.
        value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
      }
      if (value) {
        g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
        g_variant_unref(value);
      } else {
        g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s on %d",
                                              name, id);
      }
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (menuEvent(id, event)) g_dbus_method_invocation_return_value(call, nullptr);
      else noSuchEntry(id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      // Events run in the order the host sent them; unknown ids are collected for the reply and do
      // not stop the rest.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!menuEvent(id, event)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      // False: the menu needs no refetch before it opens, because label changes are signalled as
      // they happen.
      if (menuIDKnown(id)) g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
      else noSuchEntry(id);
    } else if (m == "AboutToShowGroup") {
      GVariant* ids = g_variant_get_child_value(params, 0);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gsize count = 0;
      const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      for (gsize k = 0; k < count; ++k) {
        if (!menuIDKnown(list[k])) g_variant_builder_add(&errors, "i", list[k]);
      }
      g_variant_unref(ids);
      // First the ids that need a refetch, none here, then the unknown ones.
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                              g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
  }

  static GVariant* menuProperty(const gchar* name) {
    std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Registers the item, then the menu, then asks for the bus name. The answer about the name
  // arrives on the loop through one of two callbacks, and both can lead to watchWatcher, which
  // decides between the item and the fallback.
  void exportItem() {
    GError* error = nullptr;
    node = g_dbus_node_info_new_for_xml(kItemXML, &error);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* call, gpointer self) {
          // The left click. The handler runs before the reply, so the host's call waits for it.
          // ContextMenu, SecondaryActivate and Scroll get an empty reply and do nothing.
          if (std::strcmp(method, "Activate") == 0) {
            auto* impl = static_cast<Impl*>(self);
            if (impl->handlers.leftClick) impl->handlers.leftClick();
          }
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer self) -> GVariant* { return static_cast<Impl*>(self)->property(name); },
        nullptr,
        {}};
    objectID = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    if (!objectID) {
      std::fprintf(stderr, "tray: %s\n", error->message);
      g_clear_error(&error);
      startFallback();
      return;
    }
    if (!exportMenu()) {
      startFallback();
      return;
    }
    // The protocol's form, process id and then a counter: process 4321 gets
    // org.kde.StatusNotifierItem-4321-1.
    busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    ownID = g_bus_own_name_on_connection(
        bus, busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Impl*>(self)->watchWatcher(); },
        [](GDBusConnection* conn, const gchar*, gpointer self) {
          // Not ours: the unique name serves as well.
          auto* impl = static_cast<Impl*>(self);
          // conn is null when the connection itself is gone. With a watch in place the name was
          // ours before, and a second watch would register the item twice.
          if (conn && !impl->watchID) {
            impl->busName = g_dbus_connection_get_unique_name(conn);
            impl->watchWatcher();
          }
        },
        this, nullptr);
  }

  // Registers the menu object; false (said on stderr) if it cannot be.
  bool exportMenu() {
    GError* error = nullptr;
    menuNode = g_dbus_node_info_new_for_xml(kMenuXML, &error);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) { static_cast<Impl*>(self)->menuCall(method, params, call); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* { return menuProperty(name); },
        nullptr,
        {}};
    menuID = g_dbus_connection_register_object(bus, kMenuPath, menuNode->interfaces[0], &vtable, this, nullptr, &error);
    if (!menuID) {
      std::fprintf(stderr, "tray: %s\n", error->message);
      g_clear_error(&error);
      return false;
    }
    return true;
  }

  void watchWatcher() {
    // GDBus reports the current state first, so one of these callbacks runs even if no watcher
    // ever starts. They run again as the watcher comes and goes.
    watchID = g_bus_watch_name_on_connection(
        bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) { static_cast<Impl*>(self)->registerItem(); },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          // A watcher that leaves after the item went to it is waited for; its return calls
          // registerItem again.
          if (impl->mode == Mode::undecided) impl->startFallback();
        },
        this, nullptr);
  }

  // A watcher is there (again): the item goes to it.
  void registerItem() {
    // The fallback icon may be up already; registering as well could show two icons.
    if (mode == Mode::fallback) return;
    // Set before the answer comes, so a watcher leaving meanwhile does not start the fallback.
    mode = Mode::item;
    // Asynchronous, so the loop can go on answering reads of the item's properties while the
    // watcher's reply is pending.
    g_dbus_connection_call(
        bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            static_cast<Impl*>(self)->sayShown();
          } else {
            std::fprintf(stderr, "tray: %s\n", error->message);
            g_clear_error(&error);
          }
        },
        this);
  }

  void startFallback() {
    mode = Mode::fallback;
    // Without a display there is no icon, yet the loop still runs until quit.
    if (!gtkUp) {
      std::fprintf(stderr, "tray: no StatusNotifierWatcher on the session bus and no display\n");
      return;
    }
    // A starting size; the size-changed handler below swaps in the image for the tray's real one.
    GdkPixbuf* icon = imageFor(24);
    status = icon ? gtk_status_icon_new_from_pixbuf(icon) : gtk_status_icon_new();
    if (icon) g_object_unref(icon);
    gtk_status_icon_set_title(status, "Vellumark Tessary");
    gtk_status_icon_set_tooltip_text(status, tooltip.c_str());
    gtkMenu = gtk_menu_new();
    for (size_t i = 0; i < entries.size(); ++i) {
      TrayEntry& e = entries[i];
      if (e.separator) {
        e.gtk = gtk_separator_menu_item_new();
      } else {
        e.gtk = gtk_menu_item_new_with_label(e.title.c_str());
        // The signal's user data is already the Impl, so the index travels on the widget. Index 0
        // is stored as a null pointer and reads back as 0.
        g_object_set_data(G_OBJECT(e.gtk), kIndexKey, GSIZE_TO_POINTER(i));
        g_signal_connect(e.gtk, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                           static_cast<Impl*>(self)->choose(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), kIndexKey)));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu), e.gtk);
    }
    // Menu items start hidden; without this the popup would be empty.
    gtk_widget_show_all(gtkMenu);
    g_signal_connect(status, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       if (impl->handlers.leftClick) impl->handlers.leftClick();
                     }),
                     this);
    g_signal_connect(status, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                       gtk_menu_popup(GTK_MENU(static_cast<Impl*>(self)->gtkMenu), nullptr, nullptr,
                                      gtk_status_icon_position_menu, icon, button, time);
                     }),
                     this);
    g_signal_connect(status, "size-changed", G_CALLBACK(+[](GtkStatusIcon* icon, gint size, gpointer self) -> gboolean {
                       if (GdkPixbuf* p = static_cast<Impl*>(self)->imageFor(size)) {
                         gtk_status_icon_set_from_pixbuf(icon, p);
                         g_object_unref(p);
                       }
                       // True says the size has been dealt with, so GTK does not scale the icon
                       // itself.
                       return TRUE;
                     }),
                     this);
    // An X tray may take the icon in some time after it is made; the shown handler waits for that.
    g_signal_connect(status, "notify::embedded", G_CALLBACK(+[](GObject* icon, GParamSpec*, gpointer self) {
                       if (gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon))) static_cast<Impl*>(self)->sayShown();
                     }),
                     this);
    // Covers an icon embedded before the handler above was connected.
    if (gtk_status_icon_is_embedded(status)) sayShown();
  }

  void teardown() {
    // The watch and the name go first, so their callbacks start no new work while the objects are
    // taken down. What is registered on the bus goes before the reference to it.
    if (watchID) g_bus_unwatch_name(watchID);
    if (ownID) g_bus_unown_name(ownID);
    if (menuID) g_dbus_connection_unregister_object(bus, menuID);
    if (objectID) g_dbus_connection_unregister_object(bus, objectID);
    if (menuNode) g_dbus_node_info_unref(menuNode);
    if (node) g_dbus_node_info_unref(node);
    if (status) {
      gtk_status_icon_set_visible(status, FALSE);
      g_object_unref(status);
    }
    if (gtkMenu) gtk_widget_destroy(gtkMenu);
    if (bus) {
      // Sends what is still queued, since the process may end soon after run returns.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (loop) g_main_loop_unref(loop);
  }
};
G_GNUC_END_IGNORE_DEPRECATIONS

Tray::Tray() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr's deleter needs the complete Impl.
Tray::~Tray() = default;

// Reads the icon file's directory: a 6-byte header with the image count at byte 4, then 16 bytes
// per image, holding its size at 8 and its offset at 12. With two images the entries start at 6
// and 22 and the directory ends at 38.
void Tray::setIcon(std::string_view ico) {
  const auto* p = reinterpret_cast<const unsigned char*>(ico.data());
  if (ico.size() < 6) return;
  size_t count = le16(p + 4);
  // A count larger than the data allows ends at the last whole entry.
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const unsigned char* e = p + 6 + 16 * i;
    size_t size = le32(e + 8), offset = le32(e + 12);
    // Subtracting avoids a sum that could overflow, and the first test keeps the difference from
    // going below zero. In 1,000 bytes, offset 900 with size 200 is skipped, as 200 exceeds 100.
    if (offset > ico.size() || size > ico.size() - offset) continue;
    if (GdkPixbuf* image = decodePNG(p + offset, size)) impl_->images.push_back(image);
  }
  // imageFor takes the first image that is wide enough, so it depends on this order.
  std::sort(impl_->images.begin(), impl_->images.end(),
            [](GdkPixbuf* a, GdkPixbuf* b) { return gdk_pixbuf_get_width(a) < gdk_pixbuf_get_width(b); });
}

// Separators count too: after an item and a separator the next item is number 2.
size_t Tray::addItem(const std::string& title) {
  impl_->entries.push_back(TrayEntry{.separator = false, .title = title});
  return impl_->entries.size() - 1;
}

void Tray::addSeparator() { impl_->entries.push_back(TrayEntry{.separator = true, .title = {}}); }

void Tray::setHandlers(Handlers handlers) { impl_->handlers = std::move(handlers); }

void Tray::setTooltip(const std::string& text) {
  // The job carries its own copy, as the caller's string may be gone when it runs.
  impl_->post([text](Impl& i) {
    i.tooltip = text;
    i.applyTooltip();
  });
}

void Tray::setTitle(size_t item, const std::string& title) {
  impl_->post([item, title](Impl& i) {
    // Checked here, on the loop's thread, where the job reads entries; an unknown number or a
    // separator is ignored.
    if (item >= i.entries.size() || i.entries[item].separator) return;
    i.entries[item].title = title;
    i.applyTitle(item);
  });
}

void Tray::quit() {
  // Goes through the same queue, so titles and tooltips set earlier are applied first, and a quit
  // before run ends the loop soon after it starts.
  impl_->post([](Impl& i) {
    if (i.loop) g_main_loop_quit(i.loop);
  });
}

// Call it once per Tray: teardown releases the handles but leaves the fields set. The
// registrations made here finish in callbacks, once the loop is running.
void Tray::run() {
  Impl& i = *impl_;
  i.gtkUp = gtk_init_check(nullptr, nullptr);
  i.loop = g_main_loop_new(nullptr, FALSE);
  if (haveSessionBus()) {
    GError* error = nullptr;
    i.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!i.bus) {
      std::fprintf(stderr, "tray: %s\n", error->message);
      g_clear_error(&error);
    }
  }
  if (i.bus) i.exportItem();
  else i.startFallback();
  g_main_loop_run(i.loop);
  i.teardown();
}

}  // namespace tessary::platform
