/*
 * Plays both notification servers on the bus and keeps what was posted in a list that tests can
 * query. Bus calls enter through NotifyCalls::method, which unpacks the arguments, changes sent_
 * under mu_ and replies; Sent and Has read the list from the test's side under the same lock. A
 * post travels over the bus, so a test calls Settle between posting and reading, or it may look
 * before the entry is there.
 */
#include "gui/fake_notify.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <memory>
#include <string_view>

namespace quarn::testkit {
namespace {

// The order of the two interfaces matters: the constructor registers interfaces[0] at the GTK path
// and interfaces[1] at the freedesktop one. GDBus rejects a call whose arguments do not fit these
// signatures, so the format strings in NotifyCalls::method must be changed together with them.
constexpr const char* kXml = R"(<node>
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// A key that is missing or holds something other than a string gives an empty string. "&s" only
// borrows the text from `dict`, so it is copied before the caller drops the dictionary.
std::string lookup(GVariant* dict, const char* key) {
  const gchar* v = nullptr;
  return g_variant_lookup(dict, key, "&s", &v) ? std::string(v) : std::string();
}

}  // namespace

struct NotifyCalls {
  // Marks each entry with this id, as a notification sent again has several. An unknown id changes
  // nothing. It takes mu_ itself, so a caller must not hold it.
  static void withdraw(FakeNotifications& n, const std::string& id) {
    std::scoped_lock lock(n.mu_);
    for (SentNote& s : n.sent_) s.withdrawn = s.withdrawn || s.id == id;
  }

  // Each call gets exactly one reply: methods with results reply and return in their branch, the
  // others fall through to the empty reply at the end.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* args, GDBusMethodInvocation* inv, gpointer self) {
    auto& n = *static_cast<FakeNotifications*>(self);
    const std::string_view m = name;
    if (m == "AddNotification") {
      const gchar* id = nullptr;
      GVariant* dict = nullptr;
      // "&s" borrows from `args`, while "@a{sv}" hands over a reference, which is why only the
      // dictionary is released.
      g_variant_get(args, "(&s&s@a{sv})", nullptr, &id, &dict);
      std::scoped_lock lock(n.mu_);
      n.sent_.push_back({id, lookup(dict, "title"), lookup(dict, "body"), false});
      g_variant_unref(dict);
    } else if (m == "RemoveNotification") {
      const gchar* id = nullptr;
      g_variant_get(args, "(&s&s)", nullptr, &id);
      withdraw(n, id);
    } else if (m == "Notify") {
      guint32 replaces = 0;
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", nullptr, &replaces, nullptr, &summary, &body,
                    nullptr, nullptr, nullptr);
      // A call that replaces a notification keeps its number, and 0 asks for a new one: two calls
      // with 0 get 1 and 2, and a third replacing 1 adds a second entry "1".
      guint32 id = replaces;
      {
        std::scoped_lock lock(n.mu_);
        if (id == 0) id = n.next_++;
        n.sent_.push_back({std::to_string(id), summary, body, false});
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
      return;
    } else if (m == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(args, "(u)", &id);
      withdraw(n, std::to_string(id));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body"};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      return;
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
      return;
    }
    // Sent after the list was changed, so a caller that has its answer can rely on the record.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
};

FakeNotifications::FakeNotifications()
    : info_(g_dbus_node_info_new_for_xml(kXml, nullptr), g_dbus_node_info_unref) {
  // Shared by the two callbacks: the first fills it with registration ids, the second unregisters
  // them.
  auto objects = std::make_shared<std::vector<guint>>();
  peer_ = std::make_unique<BusPeer>(
      [this, objects](GDBusConnection* conn) {
        static const GDBusInterfaceVTable table = {NotifyCalls::method, nullptr, nullptr, {}};
        const char* paths[] = {"/org/gtk/Notifications", "/org/freedesktop/Notifications"};
        for (int i = 0; i < 2; ++i) {
          objects->push_back(g_dbus_connection_register_object(conn, paths[i], info_->interfaces[i],
                                                               &table, this, nullptr, nullptr));
        }
        // The names are requested after the objects are registered, so a client that sees a name
        // finds its object there.
        RequestBusName(conn, "org.gtk.Notifications");
        RequestBusName(conn, "org.freedesktop.Notifications");
      },
      [objects](GDBusConnection* conn) {
        for (guint o : *objects) g_dbus_connection_unregister_object(conn, o);
      });
}

// The peer has to go first: members are destroyed in reverse order, which would otherwise take
// sent_ and mu_ away while a call could still use them.
FakeNotifications::~FakeNotifications() { peer_.reset(); }

void FakeNotifications::Settle(GApplication* app) const {
  GDBusConnection* conn = g_application_get_dbus_connection(app);
  ASSERT_NE(conn, nullptr) << "the application is not on the bus";
  GError* err = nullptr;
  // Removing an id that was never posted leaves the list as it is; the call serves only for its
  // answer, waited for up to 10 seconds.
  GVariant* r = g_dbus_connection_call_sync(conn, "org.gtk.Notifications", "/org/gtk/Notifications",
                                            "org.gtk.Notifications", "RemoveNotification",
                                            g_variant_new("(ss)", "settle", "quarn-settle"),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  ASSERT_NE(r, nullptr) << (err ? err->message : "no answer");
  g_variant_unref(r);
}

std::vector<SentNote> FakeNotifications::Sent() const {
  std::scoped_lock lock(mu_);
  return sent_;
}

// Searches from the newest entry back, so a resent notification is judged by its last sending. A
// withdrawn one still counts as found; `out` stays untouched when there is none.
bool FakeNotifications::Has(const std::string& id, SentNote* out) const {
  std::scoped_lock lock(mu_);
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
    if (it->id != id) continue;
    if (out != nullptr) *out = *it;
    return true;
  }
  return false;
}

}  // namespace quarn::testkit
