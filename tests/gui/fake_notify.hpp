#pragma once
// A desktop notification server on the tests' session bus: owns org.gtk.Notifications
// (which GLib's applications prefer, and which carries the application's own ids) and
// org.freedesktop.Notifications, serves both from a thread and connection of its own, and
// records every notification sent and withdrawn.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "gui/bus_peer.hpp"
#include "kit/kit.hpp"

namespace quarn::testkit {

struct SentNote {
  std::string id;  // the application's id; a freedesktop notification's number as text
  std::string title;
  std::string body;
  bool withdrawn = false;
};

class FakeNotifications {
 public:
  FakeNotifications();
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  // Every notification in the order sent; one sent again under its id is a new entry.
  std::vector<SentNote> Sent() const;
  // The last one sent under `id`, when any.
  bool Has(const std::string& id, SentNote* out = nullptr) const;
  // Returns once every notification `app` sent before the call is recorded: a call of its
  // own on the application's connection, which the server answers in order.
  void Settle(GApplication* app) const;

 private:
  friend struct NotifyCalls;
  // GLib would fall back to the freedesktop server, which never sees the ids.
  ScopedEnv backend_{"GNOTIFICATION_BACKEND", "gtk"};
  std::shared_ptr<GDBusNodeInfo> info_;
  std::unique_ptr<BusPeer> peer_;
  mutable std::mutex mu_;  // guards sent_ and next_
  std::vector<SentNote> sent_;
  unsigned next_ = 1;
};

}  // namespace quarn::testkit
