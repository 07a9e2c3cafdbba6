/*
 * Plays the desktop's side of the tray protocol in tests. A BusPeer runs the connection; on it the
 * constructor exports a watcher object, listens to signals and takes the watcher's name. The
 * HostCalls callbacks run on the peer's thread and record registrations and signal counts under
 * mu_, which Registered and Signals read from the test thread. The remaining methods make blocking
 * D-Bus calls to an item over the same connection and turn the GVariant replies into plain C++
 * values, with D-Bus failures returned as errors.
 */
#include "gui/tray_host.hpp"

#include <gio/gio.h>

#include <memory>

#include "gui/bus_peer.hpp"

namespace quarn::testkit {
namespace {

// WATCHER is a placeholder that the constructor replaces with the real interface name. GDBus
// checks incoming calls against this description, so a new method or property must be declared
// here as well as handled in HostCalls.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="WATCHER">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

// Strings and object paths come out without quotes, so tests can compare them directly. Types not
// handled here fall back to GVariant's own text form, without type annotations.
std::string textOf(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
    return g_variant_get_boolean(v) ? "true" : "false";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
    return std::to_string(g_variant_get_uint32(v));
  gchar* printed = g_variant_print(v, FALSE);
  std::string out = printed;
  g_free(printed);
  return out;
}

// Reads one (ia{sv}av) node and, through recursion, the nodes below it. The '@' in the format
// hands out both arrays as new references, which are released at the end.
MenuEntry entryOf(GVariant* v) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &e.id, &props, &kids);
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary and copied by the map, so it needs no free; the value
  // is a new reference and does.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    e.props[key] = textOf(value);
    g_variant_unref(value);
  }
  g_variant_iter_init(&it, kids);
  GVariant* child = nullptr;
  // Each child is boxed in a variant. "v" unwraps it, so entryOf gets the same tuple type as at
  // the top.
  while (g_variant_iter_next(&it, "v", &child)) {
    e.children.push_back(entryOf(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return e;
}

// Takes ownership of the error, which must not be null and must not be used afterwards.
Error errorOf(GError* err) {
  Error e(std::string("tray host: ") + err->message);
  g_error_free(err);
  return e;
}

}  // namespace

// Keeps the GLib types out of the header. The connection belongs to the peer and is not released
// here, so it must not be used after the peer is gone.
struct FakeTrayHost::Bus {
  GDBusNodeInfo* info = nullptr;
  guint object = 0;
  guint subscription = 0;
  std::unique_ptr<BusPeer> peer;
  GDBusConnection* conn = nullptr;
};

// GDBus wants plain C functions, so these are static and get the host back from the user data
// pointer. As a friend of FakeTrayHost the struct can reach its lock and records.
struct HostCalls {
  static void method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar* iface,
                     const gchar* name, GVariant* args, GDBusMethodInvocation* inv, gpointer self) {
    auto* h = static_cast<FakeTrayHost*>(self);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(args, "(&s)", &service);
      // An item may register with an object path instead of a bus name; then the sender's unique
      // name is what can be called later. "/StatusNotifierItem" sent by ":1.42" is recorded as
      // ":1.42".
      std::string s = service[0] == '/' ? sender : service;
      {
        // Held for the push alone, so the signal and the reply go out without the lock.
        std::scoped_lock lock(h->mu_);
        h->registered_.push_back(s);
      }
      // Sent on the interface the call came in on, so it matches whichever watcher name this host
      // was built with.
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", iface,
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", s.c_str()),
                                    nullptr);
    }
    // Also reached by RegisterStatusNotifierHost, which is acknowledged without being recorded.
    // Without an answer the caller would wait until its call times out.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer self) {
    auto* h = static_cast<FakeTrayHost*>(self);
    const std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is RegisteredStatusNotifierItems, as GDBus turns away undeclared names. The
    // array below borrows the strings' memory, so the lock must last until g_variant_new_strv has
    // copied them.
    std::scoped_lock lock(h->mu_);
    std::vector<const gchar*> items;
    for (const std::string& s : h->registered_) items.push_back(s.c_str());
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }

  static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* member, GVariant*, gpointer self) {
    auto* h = static_cast<FakeTrayHost*>(self);
    std::scoped_lock lock(h->mu_);
    // Counted by member name alone: signals with the same name from different senders, paths or
    // interfaces add up.
    ++h->signals_[member];
  }
};

FakeTrayHost::FakeTrayHost(std::string watcher) : watcher_(std::move(watcher)), bus_(new Bus) {
  std::string xml = kWatcherXml;
  xml.replace(xml.find("WATCHER"), 7, watcher_);
  bus_->info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  bus_->peer = std::make_unique<BusPeer>(
      [this](GDBusConnection* conn) {
        Bus& b = *bus_;
        static const GDBusInterfaceVTable table = {
            HostCalls::method, HostCalls::property, nullptr, {}};
        b.object = g_dbus_connection_register_object(
            conn, "/StatusNotifierWatcher", b.info->interfaces[0], &table, this, nullptr, nullptr);
        // The null filters match any sender, interface, member, path and first argument.
        b.subscription = g_dbus_connection_signal_subscribe(
            conn, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            HostCalls::signal, this, nullptr);
        // Requested last, so a client that sees the name appear already finds the object behind it
        // and its signals are counted.
        RequestBusName(conn, watcher_.c_str());
      },
      [this](GDBusConnection* conn) {
        // Undoes both registrations made above. They hold a plain pointer to this host, so none
        // may outlive it.
        g_dbus_connection_signal_unsubscribe(conn, bus_->subscription);
        g_dbus_connection_unregister_object(conn, bus_->object);
      });
  bus_->conn = bus_->peer->Conn();
}

FakeTrayHost::~FakeTrayHost() {
  // Closing the connection drops the watcher name, as a host that ends does.
  bus_->peer.reset();
  // Freed after the peer, since the peer's callbacks read bus_ and the exported interface comes
  // from this description.
  g_dbus_node_info_unref(bus_->info);
  delete bus_;
}

std::vector<std::string> FakeTrayHost::Registered() const {
  std::scoped_lock lock(mu_);
  return registered_;
}

int FakeTrayHost::Signals(const std::string& member) const {
  // Flushed before the lock is taken: signals still coming in are counted by a callback that needs
  // mu_ itself.
  bus_->peer->Flush();
  std::scoped_lock lock(mu_);
  auto it = signals_.find(member);
  return it == signals_.end() ? 0 : it->second;
}

Result<MenuEntry> FakeTrayHost::Layout(const std::string& service, int32_t parent, int32_t depth,
                                       const std::vector<std::string>& props) const {
  std::vector<const gchar*> names;
  for (const std::string& p : props) names.push_back(p.c_str());
  GError* err = nullptr;
  // By the dbusmenu protocol parent 0 is the root and depth -1 means all levels. An empty names
  // list asks for all properties. The call gives up after 5000 ms, and a reply of another type is
  // an error too.
  GVariant* r = g_dbus_connection_call_sync(
      bus_->conn, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", parent, depth,
                    g_variant_new_strv(names.data(), static_cast<gssize>(names.size()))),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) return std::unexpected(errorOf(err));
  // The first member of the reply is the layout's revision number; the second is the entry asked
  // for.
  GVariant* layout = g_variant_get_child_value(r, 1);
  MenuEntry e = entryOf(layout);
  g_variant_unref(layout);
  g_variant_unref(r);
  return e;
}

Result<std::string> FakeTrayHost::ItemProperty(const std::string& service,
                                               const std::string& name) const {
  return property(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
}

Result<std::string> FakeTrayHost::MenuProperty(const std::string& service,
                                               const std::string& name) const {
  return property(service, "/MenuBar", "com.canonical.dbusmenu", name);
}

Result<std::string> FakeTrayHost::property(const std::string& service, const char* path,
                                           const char* iface, const std::string& name) const {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus_->conn, service.c_str(), path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", iface, name.c_str()), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &err);
  if (r == nullptr) return std::unexpected(errorOf(err));
  GVariant* v = nullptr;
  // Get wraps the value in a variant; this unwraps it and gives a reference of its own, released
  // below.
  g_variant_get(r, "(v)", &v);
  std::string out;
  // A tooltip is a tuple of icon name, pixmaps, title and description. The null arguments skip all
  // but the title, which is borrowed from v and so is copied before v is released.
  if (name == "ToolTip") {
    const gchar* title = nullptr;
    g_variant_get(v, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    out = title;
  } else {
    out = textOf(v);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

Result<std::vector<ui::IconPixmap>> FakeTrayHost::Icon(const std::string& service) const {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus_->conn, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) return std::unexpected(errorOf(err));
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::vector<ui::IconPixmap> out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    // The pointer leads into the variant's own memory, so the bytes are copied into the vector
    // before the variant is released. Width and height are passed on as sent, without comparing
    // them with the number of bytes.
    const auto* data = static_cast<const std::byte*>(g_variant_get_fixed_array(bytes, &n, 1));
    out.push_back({w, h, std::vector<std::byte>(data, data + n)});
    g_variant_unref(bytes);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Success means that the item answered the call, whatever it then does about the click. The reply
// type is left open, as nothing is read from it.
Status FakeTrayHost::Click(const std::string& service, int32_t id) const {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      bus_->conn, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r == nullptr) return std::unexpected(errorOf(err));
  g_variant_unref(r);
  return {};
}

// Searches depth first: an entry, then everything below it, then its next sibling, so the first
// match in menu order wins. The result points into `entries` and is valid while that stays alive
// and unchanged. An empty label matches the first entry that has none, such as a separator.
const MenuEntry* FindEntry(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const MenuEntry& e : entries) {
    if (e.prop("label") == label) return &e;
    if (const MenuEntry* in = FindEntry(e.children, label)) return in;
  }
  return nullptr;
}

}  // namespace quarn::testkit
