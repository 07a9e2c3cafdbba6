/*
 * Shows a tray icon with a menu over D-Bus, speaking the StatusNotifierItem and dbusmenu protocols
 * on a thread of its own. Run starts the thread; serve exports two objects, owns a bus name and,
 * once that is acquired, registers it with a watcher that is present. Setters change the shared
 * state under mu_ and emit a signal, and the D-Bus callbacks read that state under the same lock.
 * Clicks go the other way, from event into a queue that WaitClick empties. Stop ends the loop and
 * wakes the waiting reader.
 */
#include "ui/tray/sni.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "core/log.hpp"

namespace quarn::ui {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
// The KDE name first: the hosts in use own it; the freedesktop one serves the others.
constexpr const char* kWatchers[2] = {"org.kde.StatusNotifierWatcher",
                                      "org.freedesktop.StatusNotifierWatcher"};
// Heights of the scaled copies; IconPixmapsFromPng skips those that are not below the source's own
// height.
constexpr int kIconHeights[] = {48, 32, 22};

// GDBus checks incoming calls against this description before the handlers run, so the
// g_variant_get formats in menuMethod rely on the argument types given here. A change of a name or
// a type has to be made in both places.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// Numbers the services of this process, so that two of them never ask for the same bus name.
std::atomic<int> services{0};

// dbusmenu reads "_" as the mnemonic mark; a literal one is doubled.
std::string menuLabel(const std::string& s) {
  // Going byte by byte is fine for UTF-8, where "_" never occurs inside a longer sequence:
  // "my_home" becomes "my__home".
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Needs four channels per pixel, which the caller ensures by adding alpha first. Rows are found
// through the stride because GdkPixbuf may pad them.
IconPixmap pixmapOf(GdkPixbuf* pb) {
  IconPixmap p;
  p.width = gdk_pixbuf_get_width(pb);
  p.height = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  p.argb.reserve(static_cast<size_t>(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    const guchar* row = px + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < p.width; ++x) {
      const guchar* rgba = row + x * 4;
      // The protocol wants alpha first while GdkPixbuf stores it last: the bytes 10, 20, 30, 255
      // are written as 255, 10, 20, 30.
      for (int i : {3, 0, 1, 2}) p.argb.push_back(static_cast<std::byte>(rgba[i]));
    }
  }
  return p;
}

// Returns a floating variant that the receiver takes over. The pixel bytes are copied into it, so
// the icon may be replaced afterwards. An empty list gives a valid empty array, as the overlay and
// attention icons need.
GVariant* pixmapsVariant(const std::vector<IconPixmap>& icons) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const IconPixmap& p : icons) {
    g_variant_builder_add(
        &b, "(ii@ay)", p.width, p.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
  }
  return g_variant_builder_end(&b);
}

TrayService::Item menuItem(const std::string& label, const std::string& tooltip) {
  TrayService::Item it;
  it.label = label;
  it.tooltip = tooltip;
  return it;
}

using Filter = std::set<std::string>;

// The iterator lends its strings and the set copies them, so callers may release `names` right
// after. An empty list gives an empty filter, which `put` takes as a request for everything.
Filter filterOf(GVariant* names) {
  Filter f;
  GVariantIter it;
  g_variant_iter_init(&it, names);
  const gchar* n = nullptr;
  while (g_variant_iter_next(&it, "&s", &n)) f.insert(n);
  return f;
}

// Takes over the floating `v` on both paths: the builder absorbs it when the name is wanted,
// otherwise it is sunk and released here, since it would leak.
void put(GVariantBuilder& b, const Filter& f, const char* name, GVariant* v) {
  if (!f.empty() && !f.contains(name)) {
    g_variant_unref(g_variant_ref_sink(v));
    return;
  }
  g_variant_builder_add(&b, "{sv}", name, v);
}

// Builds the property map of one entry, limited by the filter. The root carries only its submenu
// mark and a separator only its type, so both return before the label is looked at.
GVariant* propsOf(MenuId id, const TrayService::Item& it, const Filter& f) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    put(b, f, "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  if (it.separator) {
    put(b, f, "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  put(b, f, "label", g_variant_new_string(menuLabel(it.label).c_str()));
  put(b, f, "enabled", g_variant_new_boolean(TRUE));
  put(b, f, "visible", g_variant_new_boolean(TRUE));
  if (!it.tooltip.empty()) put(b, f, "accessible-desc", g_variant_new_string(it.tooltip.c_str()));
  if (it.checkable) {
    put(b, f, "toggle-type", g_variant_new_string("checkmark"));
    put(b, f, "toggle-state", g_variant_new_int32(it.checked ? 1 : 0));
  }
  if (!it.children.empty()) put(b, f, "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

// Builds an entry and its children recursively. Both `id` and the child ids must be in the map, or
// `at` throws: GetLayout checks the parent first, and addLocked is what links children.
GVariant* layoutOf(const std::map<MenuId, TrayService::Item>& items, MenuId id, int depth,
                   const Filter& f) {
  const TrayService::Item& it = items.at(id);
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (MenuId c : it.children) {
      // A negative depth stays at -1 and means the whole tree. With depth 1 the children are
      // listed but get depth 0, so their own children are left out.
      g_variant_builder_add(&kids, "v", layoutOf(items, c, depth < 0 ? -1 : depth - 1, f));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, propsOf(id, it, f), g_variant_builder_end(&kids));
}

}  // namespace

// Decodes the PNG and returns it at full size first, followed by smaller copies for hosts with
// smaller panels. An image 40 pixels high, for instance, yields heights 40, 32 and 22.
Result<std::vector<IconPixmap>> IconPixmapsFromPng(std::span<const std::byte> png) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  if (loader == nullptr) {
    Error e("tray icon: " + std::string(err->message));
    g_error_free(err);
    return std::unexpected(e);
  }
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                          png.size(), &err) &&
                  gdk_pixbuf_loader_close(loader, &err);
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (decoded == nullptr) {
    // The loader can finish without an error and still hold no image, so `err` may be null here.
    Error e("tray icon: " + std::string(err != nullptr ? err->message : "not an image"));
    if (err != nullptr) g_error_free(err);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(e);
  }
  // The decoded image belongs to the loader. This makes a separate copy with an alpha channel,
  // which has to happen before the loader is released.
  GdkPixbuf* full = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  std::vector<IconPixmap> out{pixmapOf(full)};
  const int w = gdk_pixbuf_get_width(full), h = gdk_pixbuf_get_height(full);
  for (int height : kIconHeights) {
    if (height >= h) continue;
    // Keeps the proportions and rounds to the nearest pixel: 90 by 64 at height 22 gives (1980 +
    // 32) / 64 = 31, where plain division would give 30. The minimum of 1 keeps a very narrow
    // image from getting width 0.
    const int width = std::max(1, (w * height + h / 2) / h);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, width, height, GDK_INTERP_HYPER);
    if (small == nullptr) continue;
    out.push_back(pixmapOf(small));
    g_object_unref(small);
  }
  g_object_unref(full);
  return out;
}

// The service's D-Bus state, on its thread only.
struct TrayService::Bus {
  // The context and the loop are also used from outside the thread: Run creates them and Stop
  // reads them, both under mu_. They are therefore released by the destructor after the join and
  // not at the end of serve.
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  GCancellable* cancel = nullptr;
  // For these registration ids and for `own` and `watch`, 0 means not made, and the cleanup in
  // serve skips it.
  guint objects[2] = {0, 0};
  guint own = 0;
  guint watch[2] = {0, 0};
  std::string owner[2];  // the watchers' unique names while present
  // The user data of the watcher callbacks, telling them which entry of kWatchers they are about.
  // It lives inside Bus, so the pointer stays valid until the service is destroyed.
  struct Watch {
    TrayService* svc;
    int index;
  } watchers[2] = {{nullptr, 0}, {nullptr, 1}};
  int pending = 0;  // registration calls whose reply has not run yet
  // Set by the first successful registration, so that onReady runs at most once however often
  // watchers come and go.
  bool ready = false;
  std::function<void()> onReady;
};

// The GDBus callbacks, run on the service's thread.
struct TrayCalls {
  static void itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, GDBusMethodInvocation* inv, gpointer) {
    // The icon itself has no action of its own; the menu is the item.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Answers the host's reads from the current state. The lock is needed because the setters may
  // run on another thread while this one builds the reply.
  static GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError** error, gpointer self) {
    auto* s = static_cast<TrayService*>(self);
    std::scoped_lock lock(s->mu_);
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(s->id_.c_str());
    if (n == "Title") return g_variant_new_string(s->title_.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmapsVariant(s->icon_);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmapsVariant({});
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmapsVariant({}), s->tooltip_.c_str(), "");
    }
    // Tells the host that a primary click should open the menu too, which fits itemMethod doing
    // nothing on Activate.
    if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" ||
        n == "AttentionIconName" || n == "AttentionMovieName")
      return g_variant_new_string("");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError** error, gpointer self) {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") {
      // The one property here that can change, so the only one read under the lock.
      auto* s = static_cast<TrayService*>(self);
      std::scoped_lock lock(s->mu_);
      return g_variant_new_string(s->rtl_ ? "rtl" : "ltr");
    }
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // Queues a click of a clickable item; false for an unknown id.
  static bool event(TrayService* s, MenuId id, const char* what) {
    std::scoped_lock lock(s->mu_);
    auto it = s->items_.find(id);
    if (it == s->items_.end()) return false;
    const TrayService::Item& item = it->second;
    // The root, separators and submenu parents are known entries, so events on them succeed
    // without queueing anything, and so do event kinds other than a click.
    if (std::string_view(what) == "clicked" && id != 0 && !item.separator &&
        item.children.empty()) {
      s->clicks_.push_back(id);
      s->clicked_.notify_all();
    }
    return true;
  }

  static void menuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* args, GDBusMethodInvocation* inv,
                         gpointer self) {
    auto* s = static_cast<TrayService*>(self);
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(args, "(ii@as)", &parent, &depth, &names);
      Filter f = filterOf(names);
      g_variant_unref(names);
      // Held until the reply is built, so that the revision and the layout belong to the same
      // state of the menu.
      std::scoped_lock lock(s->mu_);
      if (!s->items_.contains(parent)) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", parent);
        return;
      }
      g_dbus_method_invocation_return_value(
          inv,
          g_variant_new("(u@(ia{sv}av))", s->revision_, layoutOf(s->items_, parent, depth, f)));
      return;
    }
    if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(args, "(@ai@as)", &ids, &names);
      Filter f = filterOf(names);
      g_variant_unref(names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::scoped_lock lock(s->mu_);
        GVariantIter it;
        g_variant_iter_init(&it, ids);
        gint32 id = 0;
        while (g_variant_iter_next(&it, "i", &id)) {
          auto found = s->items_.find(id);
          // An unknown id is left out of the answer and does not fail the whole call.
          if (found == s->items_.end()) continue;
          g_variant_builder_add(&b, "(i@a{sv})", id, propsOf(id, found->second, f));
        }
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
      return;
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(args, "(i&s)", &id, &name);
      std::scoped_lock lock(s->mu_);
      auto found = s->items_.find(id);
      GVariant* value = nullptr;
      if (found != s->items_.end()) {
        // A filter with the single name makes propsOf build just that property. The map is sunk
        // because it is read here and not handed to another variant, so this code has to release
        // it.
        GVariant* props = g_variant_ref_sink(propsOf(id, found->second, Filter{name}));
        value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
      }
      // Covers both an unknown item and a property the item does not have, such as "toggle-state"
      // on a plain entry.
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s of item %d", name, id);
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      // The lookup returned a reference of its own and the reply took another, so this one is
      // given back.
      g_variant_unref(value);
      return;
    }
    if (m == "Event") {
      gint32 id = 0;
      const gchar* what = nullptr;
      g_variant_get(args, "(i&svu)", &id, &what, nullptr, nullptr);
      if (!event(s, id, what)) {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", id);
        return;
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    if (m == "EventGroup") {
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariant* events = g_variant_get_child_value(args, 0);
      GVariantIter it;
      g_variant_iter_init(&it, events);
      gint32 id = 0;
      const gchar* what = nullptr;
      // `event` locks mu_ itself, so the loop must not hold it. Unknown ids are collected and
      // returned, and the other events of the group still count.
      while (g_variant_iter_next(&it, "(i&svu)", &id, &what, nullptr, nullptr)) {
        if (!event(s, id, what)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      return;
    }
    if (m == "AboutToShow") {
      // No refresh is ever asked for at this point, because additions are announced by
      // LayoutUpdated and changed entries by ItemsPropertiesUpdated as they happen.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
      return;
    }
    if (m == "AboutToShowGroup") {
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      GVariant* ids = g_variant_get_child_value(args, 0);
      {
        std::scoped_lock lock(s->mu_);
        GVariantIter it;
        g_variant_iter_init(&it, ids);
        gint32 id = 0;
        while (g_variant_iter_next(&it, "i", &id)) {
          if (!s->items_.contains(id)) g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_unref(ids);
      // The list of needed updates is always empty, for the same reason as in AboutToShow; only
      // unknown ids are reported.
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                             g_variant_builder_end(&errors)));
      return;
    }
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }

  static void registered(GObject* source, GAsyncResult* res, gpointer data) {
    auto* w = static_cast<TrayService::Bus::Watch*>(data);
    TrayService::Bus& bus = *w->svc->bus_;
    // Counted down before anything else, on failure and cancellation too: serve waits for zero
    // before it releases the connection.
    --bus.pending;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply == nullptr) {
      // Cancellation is the normal result of a stop with a call still open, so it is not logged.
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        core::Logf("[quarn] tray: {}: {}", kWatchers[w->index], err->message);
      g_error_free(err);
      return;
    }
    g_variant_unref(reply);
    if (bus.ready) return;
    bus.ready = true;
    if (bus.onReady) bus.onReady();
  }

  // Asks one watcher to list this service. Each call raises `pending` and is matched by exactly
  // one run of `registered`. Only the bus name is sent, and hosts then look for the item at the
  // standard path, which kItemPath has to match.
  static void registerWith(TrayService::Bus::Watch* w) {
    TrayService::Bus& bus = *w->svc->bus_;
    ++bus.pending;
    g_dbus_connection_call(bus.conn, kWatchers[w->index], "/StatusNotifierWatcher",
                           kWatchers[w->index], "RegisterStatusNotifierItem",
                           g_variant_new("(s)", w->svc->busName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, bus.cancel, registered, w);
  }

  static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* w = static_cast<TrayService::Bus::Watch*>(data);
    TrayService::Bus& bus = *w->svc->bus_;
    bus.owner[w->index] = owner;
    // The freedesktop watcher only while no KDE one is there (often the same host).
    if (w->index == 1 && !bus.owner[0].empty()) return;
    registerWith(w);
  }

  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* w = static_cast<TrayService::Bus::Watch*>(data);
    TrayService::Bus& bus = *w->svc->bus_;
    // GDBus also calls this at the start of a watch when the name has no owner. `had` tells that
    // case from a real loss; without it the freedesktop watcher could be registered with twice.
    const bool had = !bus.owner[w->index].empty();
    bus.owner[w->index].clear();
    if (w->index == 0 && had && !bus.owner[1].empty()) registerWith(&bus.watchers[1]);
  }

  // The watches start only now because registration passes busName_ to the watcher, and the name
  // has to be owned before a host looks it up. The check for 0 keeps a repeated call from adding
  // second watches.
  static void acquired(GDBusConnection* conn, const gchar*, gpointer self) {
    auto* s = static_cast<TrayService*>(self);
    TrayService::Bus& bus = *s->bus_;
    for (int i = 0; i < 2; ++i) {
      if (bus.watch[i] != 0) continue;
      bus.watch[i] =
          g_bus_watch_name_on_connection(conn, kWatchers[i], G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         appeared, vanished, &bus.watchers[i], nullptr);
    }
  }

  static void lost(GDBusConnection*, const gchar* name, gpointer) {
    core::Logf("[quarn] tray: bus name {} not owned", name);
  }

  // Runs as a source on the service's own context and removes itself after one call.
  static gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
};

// The name joins the process id and the counter, so the second service of process 4200 is
// "org.kde.StatusNotifierItem-4200-2". Entry 0 is the menu's root and must exist before any item
// is added, since addLocked refuses an unknown parent.
TrayService::TrayService(std::string id)
    : id_(std::move(id)),
      busName_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
               std::to_string(++services)),
      bus_(std::make_unique<Bus>()) {
  items_[0] = Item{};
  for (auto& w : bus_->watchers) w.svc = this;
}

// The order matters: the loop is asked to quit, the thread is joined, and only then are the loop
// and the context released, because the thread uses both up to its end.
TrayService::~TrayService() {
  Stop();
  thread_.reset();  // joins the service's thread
  if (bus_->loop != nullptr) g_main_loop_unref(bus_->loop);
  if (bus_->ctx != nullptr) g_main_context_unref(bus_->ctx);
}

void TrayService::Stop() {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  {
    // Setting the flag under the lock makes further calls do nothing and lets Run see a stop that
    // came before it. Waiting readers are woken even if the thread was never started, in which
    // case `ctx` is null and there is no loop to end.
    std::scoped_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    clicked_.notify_all();
    ctx = bus_->ctx;
    loop = bus_->loop;
  }
  if (ctx == nullptr) return;
  // A source of the service's context, so that a stop asked before the loop runs holds.
  GSource* src = g_idle_source_new();
  g_source_set_callback(src, TrayCalls::quit, loop, nullptr);
  g_source_attach(src, ctx);
  g_source_unref(src);
}

// Starts the service at most once. A second call, or one after Stop, returns without running
// either callback. Otherwise both callbacks run on the service's thread: on_ready after the first
// registration, on_exit as the last step of serve.
void TrayService::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  {
    std::scoped_lock lock(mu_);
    if (thread_ || stopped_) return;
    bus_->ctx = g_main_context_new();
    bus_->loop = g_main_loop_new(bus_->ctx, FALSE);
  }
  thread_ = std::make_unique<core::TaskOwner>("tray service");
  auto started = thread_->Start(
      [this, r = std::move(on_ready), e = std::move(on_exit)](const Context& ctx) mutable {
        // The process's end stops the service through its owner.
        std::stop_callback stop(ctx.Token(), [this] { Stop(); });
        // The stop callback above lives until this returns. A token that was already stopped fires
        // it on construction, so an early stop still reaches the loop.
        serve(std::move(r), std::move(e));
      });
  if (!started) core::Logf("[quarn] tray: {}", started.error().Text());
}

void TrayService::serve(std::function<void()> on_ready, std::function<void()> on_exit) {
  Bus& bus = *bus_;
  // GDBus delivers callbacks to the context that is the thread's default when a call, watch or
  // registration is made. This must therefore come before them, or they would run on the global
  // default context.
  g_main_context_push_thread_default(bus.ctx);
  GError* err = nullptr;
  bus.conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus.conn == nullptr) {
    core::Logf("[quarn] tray: session bus: {}", err->message);
    g_error_free(err);
    g_main_context_pop_thread_default(bus.ctx);
    if (on_exit) on_exit();
    return;
  }
  bus.info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  bus.cancel = g_cancellable_new();
  bus.onReady = std::move(on_ready);
  static const GDBusInterfaceVTable itemTable = {
      TrayCalls::itemMethod, TrayCalls::itemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menuTable = {
      TrayCalls::menuMethod, TrayCalls::menuProperty, nullptr, {}};
  bus.objects[0] = g_dbus_connection_register_object(
      bus.conn, kItemPath, g_dbus_node_info_lookup_interface(bus.info, kItemIface), &itemTable,
      this, nullptr, &err);
  // The menu is exported only if the item was, so `err` is never set twice.
  if (bus.objects[0] != 0) {
    bus.objects[1] = g_dbus_connection_register_object(
        bus.conn, kMenuPath, g_dbus_node_info_lookup_interface(bus.info, kMenuIface), &menuTable,
        this, nullptr, &err);
  }
  // A failed export skips the loop but not the cleanup below, so whatever was registered is still
  // undone and on_exit still runs.
  if (err != nullptr) {
    core::Logf("[quarn] tray: {}", err->message);
    g_clear_error(&err);
  } else {
    {
      std::scoped_lock lock(mu_);
      // From here on the setters emit signals. Changes made earlier were only stored, and hosts
      // read them once the item is registered.
      conn_ = bus.conn;
    }
    // Both objects are exported before the name is requested, so a client that sees the name can
    // use them at once. Without queueing, a name already taken ends in `lost` straight away.
    bus.own = g_bus_own_name_on_connection(bus.conn, busName_.c_str(),
                                           G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, TrayCalls::acquired,
                                           TrayCalls::lost, this, nullptr);
    g_main_loop_run(bus.loop);
  }

  {
    std::scoped_lock lock(mu_);
    // Cleared under the lock before anything is released, so no setter can emit on a connection
    // that is going away.
    conn_ = nullptr;
  }
  // Makes open registration calls finish promptly; otherwise the drain below could wait for their
  // D-Bus timeout.
  g_cancellable_cancel(bus.cancel);
  for (guint& w : bus.watch) {
    if (w != 0) g_bus_unwatch_name(w);
    w = 0;
  }
  if (bus.own != 0) g_bus_unown_name(bus.own);
  for (guint o : bus.objects) {
    if (o != 0) g_dbus_connection_unregister_object(bus.conn, o);
  }
  // Cancelled calls still deliver their reply callbacks here.
  while (bus.pending > 0) g_main_context_iteration(bus.ctx, TRUE);
  while (g_main_context_pending(bus.ctx)) g_main_context_iteration(bus.ctx, FALSE);
  // Released only after the drain, because the reply callbacks it runs still use this state.
  g_object_unref(bus.cancel);
  g_dbus_node_info_unref(bus.info);
  g_object_unref(bus.conn);
  bus.conn = nullptr;
  g_main_context_pop_thread_default(bus.ctx);
  if (on_exit) on_exit();
}

// Requires mu_ to be held, as it reads conn_. It suits only the signals declared without
// arguments, since none are sent. Without a connection the new state is simply kept for the next
// read.
void TrayService::emitLocked(const char* name) {
  if (conn_ == nullptr) return;
  g_dbus_connection_emit_signal(static_cast<GDBusConnection*>(conn_), nullptr, kItemPath,
                                kItemIface, name, nullptr, nullptr);
}

// Requires mu_ and an existing id. The empty filter sends all properties of the entry, not only
// the changed one, and the list of removed properties stays empty.
void TrayService::emitItemLocked(MenuId id) {
  if (conn_ == nullptr) return;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", id, propsOf(id, items_.at(id), {}));
  g_dbus_connection_emit_signal(
      static_cast<GDBusConnection*>(conn_), nullptr, kMenuPath, kMenuIface,
      "ItemsPropertiesUpdated",
      g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                    g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
      nullptr);
}

Status TrayService::SetIcon(std::span<const std::byte> png) {
  // Decoding and scaling happen before the lock is taken, so D-Bus replies do not wait for them. A
  // PNG that cannot be decoded returns the error and leaves the old icon in place.
  auto icons = IconPixmapsFromPng(png);
  if (!icons) return std::unexpected(icons.error());
  std::scoped_lock lock(mu_);
  // The decoded pixels are compared, so setting the same picture again sends no signal.
  if (*icons == icon_) return {};
  icon_ = std::move(*icons);
  emitLocked("NewIcon");
  return {};
}

void TrayService::SetTitle(const std::string& title) {
  std::scoped_lock lock(mu_);
  if (title == title_) return;
  title_ = title;
  emitLocked("NewTitle");
}

void TrayService::SetTooltip(const std::string& tooltip) {
  std::scoped_lock lock(mu_);
  if (tooltip == tooltip_) return;
  tooltip_ = tooltip;
  emitLocked("NewToolTip");
}

// Emits nothing: a host sees the new direction the next time it reads TextDirection.
void TrayService::SetRightToLeft(bool rtl) {
  std::scoped_lock lock(mu_);
  rtl_ = rtl;
}

// Links an item under its parent and announces the change; requires mu_. An unknown parent gives
// -1 and leaves the menu as it was. Since -1 is not an item either, passing it on to a later call
// is refused in the same way.
MenuId TrayService::addLocked(MenuId parent, Item item) {
  auto p = items_.find(parent);
  if (p == items_.end()) return -1;
  const MenuId id = next_++;
  p->second.children.push_back(id);
  // Inserting into the map leaves `p` and the other iterators valid.
  items_[id] = std::move(item);
  ++revision_;
  if (conn_ != nullptr) {
    // Names the parent whose children changed, so a host can fetch just that part again and
    // compare revisions.
    g_dbus_connection_emit_signal(static_cast<GDBusConnection*>(conn_), nullptr, kMenuPath,
                                  kMenuIface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, parent), nullptr);
  }
  return id;
}

MenuId TrayService::AddItem(const std::string& title, const std::string& tooltip) {
  std::scoped_lock lock(mu_);
  return addLocked(0, menuItem(title, tooltip));
}

MenuId TrayService::AddSeparator() {
  std::scoped_lock lock(mu_);
  Item sep;
  sep.separator = true;
  return addLocked(0, std::move(sep));
}

MenuId TrayService::AddSubItem(MenuId parent, const std::string& title,
                               const std::string& tooltip) {
  std::scoped_lock lock(mu_);
  return addLocked(parent, menuItem(title, tooltip));
}

// The mark is the owner's to keep: a click only queues the id and does not flip it, so afterwards
// it changes through SetItemChecked alone.
MenuId TrayService::AddCheckSubItem(MenuId parent, const std::string& title,
                                    const std::string& tooltip, bool checked) {
  std::scoped_lock lock(mu_);
  Item item = menuItem(title, tooltip);
  item.checkable = true;
  item.checked = checked;
  return addLocked(parent, std::move(item));
}

void TrayService::SetItemTitle(MenuId id, const std::string& title) {
  std::scoped_lock lock(mu_);
  auto it = items_.find(id);
  // An unknown id, the root and an unchanged title are all ignored without a signal.
  if (it == items_.end() || id == 0 || it->second.label == title) return;
  it->second.label = title;
  emitItemLocked(id);
}

void TrayService::SetItemChecked(MenuId id, bool checked) {
  std::scoped_lock lock(mu_);
  auto it = items_.find(id);
  // Items made without a check mark are left alone, so `checked` can only be true on checkable
  // ones.
  if (it == items_.end() || !it->second.checkable || it->second.checked == checked) return;
  it->second.checked = checked;
  emitItemLocked(id);
}

bool TrayService::ItemChecked(MenuId id) const {
  std::scoped_lock lock(mu_);
  auto it = items_.find(id);
  return it != items_.end() && it->second.checked;
}

// Blocks until a click or a stop and hands clicks out in the order they arrived. A stop wins:
// clicks still queued are dropped and later calls return nullopt at once, which lets a reading
// loop end.
std::optional<MenuId> TrayService::WaitClick() {
  std::unique_lock lock(mu_);
  clicked_.wait(lock, [this] { return stopped_ || !clicks_.empty(); });
  if (stopped_) return std::nullopt;
  MenuId id = clicks_.front();
  clicks_.erase(clicks_.begin());
  return id;
}

}  // namespace quarn::ui
