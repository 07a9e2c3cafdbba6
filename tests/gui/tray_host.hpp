#pragma once
// A tray host on the session bus, as a desktop runs one: a StatusNotifierWatcher that
// records the items registering with it, and a client that reads an item's properties
// and menu layout and clicks its entries. It is a peer of its own on the bus (its own
// connection) and serves the watcher on a thread of its own, so the test thread may make
// blocking calls while the item answers from its thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "ui/tray/sni.hpp"

namespace quarn::testkit {

// One entry of a dbusmenu layout; property values as text (a string as it stands, a
// bool "true"/"false", a number in decimal).
struct MenuEntry {
  int32_t id = 0;
  std::map<std::string, std::string> props;
  std::vector<MenuEntry> children;
  std::string prop(const std::string& name) const {
    auto it = props.find(name);
    return it == props.end() ? std::string() : it->second;
  }
};

class FakeTrayHost {
 public:
  // Owns `watcher` ("org.kde.StatusNotifierWatcher" or the freedesktop name).
  explicit FakeTrayHost(std::string watcher = "org.kde.StatusNotifierWatcher");
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  // The services registered so far, in order.
  std::vector<std::string> Registered() const;
  // How many signals of this member name (NewIcon, NewToolTip, LayoutUpdated,
  // ItemsPropertiesUpdated, ...) arrived from any sender: every one sent before the answer
  // to a call here that has returned is counted.
  int Signals(const std::string& member) const;

  // Blocking calls to the item `service`.
  Result<MenuEntry> Layout(const std::string& service, int32_t parent = 0, int32_t depth = -1,
                           const std::vector<std::string>& props = {}) const;
  // A property of /StatusNotifierItem as text (ToolTip: its title; Menu: the path).
  Result<std::string> ItemProperty(const std::string& service, const std::string& name) const;
  // A property of /MenuBar (com.canonical.dbusmenu: TextDirection, Version, ...) as text.
  Result<std::string> MenuProperty(const std::string& service, const std::string& name) const;
  Result<std::vector<ui::IconPixmap>> Icon(const std::string& service) const;
  // Event(id, "clicked", 0, 0) on /MenuBar.
  Status Click(const std::string& service, int32_t id) const;

 private:
  struct Bus;
  Result<std::string> property(const std::string& service, const char* path, const char* iface,
                               const std::string& name) const;
  std::string watcher_;
  Bus* bus_;
  mutable std::mutex mu_;  // guards the two fields below
  std::vector<std::string> registered_;
  std::map<std::string, int> signals_;
  friend struct HostCalls;
};

// The entry with this label among `entries` and their children, or nullptr.
const MenuEntry* FindEntry(const std::vector<MenuEntry>& entries, const std::string& label);

}  // namespace quarn::testkit
