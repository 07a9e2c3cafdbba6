#include "gui/bus_peer.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <future>

namespace quarn::testkit {
namespace {

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Queues `fn(data)` on `ctx` once, behind what is already queued there.
void postIdle(GMainContext* ctx, GSourceFunc fn, gpointer data) {
  GSource* src = g_idle_source_new();
  g_source_set_callback(src, fn, data, nullptr);
  g_source_attach(src, ctx);
  g_source_unref(src);
}

}  // namespace

BusPeer::BusPeer(std::function<void(GDBusConnection*)> setup,
                 std::function<void(GDBusConnection*)> teardown) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::promise<void> up;
  thread_ = std::thread([this, &up, setup = std::move(setup), teardown = std::move(teardown)] {
    g_main_context_push_thread_default(ctx_);
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    conn_ = g_dbus_connection_new_for_address_sync(
        addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(addr);
    if (setup) setup(conn_);
    up.set_value();
    g_main_loop_run(loop_);
    if (teardown) teardown(conn_);
    while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
    g_main_context_pop_thread_default(ctx_);
  });
  up.get_future().wait();
}

BusPeer::~BusPeer() {
  postIdle(ctx_, quitLoop, loop_);
  thread_.join();
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void BusPeer::Flush() const {
  // GDBus queues a signal's callbacks on the loop before it hands the caller a reply that
  // came after the signal, so an idle queued now runs behind them. GLib hands the source
  // over under futex locks that ThreadSanitizer cannot see: the promise is released to the
  // loop's thread here and acquired there.
  std::promise<void> done;
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&done);
#endif
  postIdle(
      ctx_,
      [](gpointer p) {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(p);
#endif
        static_cast<std::promise<void>*>(p)->set_value();
        return G_SOURCE_REMOVE;
      },
      &done);
  done.get_future().wait();
}

void RequestBusName(GDBusConnection* conn, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (r != nullptr) g_variant_unref(r);
}

}  // namespace quarn::testkit
