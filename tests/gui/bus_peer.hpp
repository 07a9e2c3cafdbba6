#pragma once
// A peer of its own on the tests' session bus: its own connection, served by a main loop
// on a thread of its own, so the test thread may make blocking calls while the peer's
// objects answer.
#include <gio/gio.h>

#include <functional>
#include <thread>

namespace quarn::testkit {

class BusPeer {
 public:
  // Connects and runs `setup` on the peer's thread before returning; `teardown` runs
  // there once the loop has ended.
  BusPeer(std::function<void(GDBusConnection*)> setup,
          std::function<void(GDBusConnection*)> teardown);
  // Ends the loop, then closes the connection, which drops every name it owns.
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  GDBusConnection* Conn() const { return conn_; }
  // Returns once the peer's loop has run what was queued on it before this call: the
  // callbacks of signals that arrived before a reply the caller already has.
  void Flush() const;

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
};

// Asks the bus for `name`, taking it over from an owner that allows it.
void RequestBusName(GDBusConnection* conn, const char* name);

}  // namespace quarn::testkit
