#pragma once
// A tray icon on the session bus: a StatusNotifierItem at /StatusNotifierItem with a
// com.canonical.dbusmenu menu at /MenuBar, registered with the tray host's watcher
// (org.kde.StatusNotifierWatcher, else org.freedesktop.StatusNotifierWatcher) whenever
// one appears. No GTK: the service runs a main context of its own on its own thread, so
// the host's calls are answered while the GTK thread is busy (a privilege prompt).
// Every method may be called from any thread; changes are published at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/threads.hpp"

namespace quarn::ui {

// An entry of the menu; 0 is the menu's root.
using MenuId = int32_t;

// One icon image: ARGB32 with each pixel's bytes in network order (A, R, G, B).
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::byte> argb;
  bool operator==(const IconPixmap&) const = default;
};
// The PNG decoded at its own size and scaled to the heights the hosts ask for most.
Result<std::vector<IconPixmap>> IconPixmapsFromPng(std::span<const std::byte> png);

class TrayService {
 public:
  // `id` is the item's Id property. The bus name is
  // "org.kde.StatusNotifierItem-<pid>-<n>", n counting the services of the process.
  explicit TrayService(std::string id);
  // Stops the service and joins its thread.
  ~TrayService();
  TrayService(const TrayService&) = delete;
  TrayService& operator=(const TrayService&) = delete;

  // Starts the service's thread. `on_ready` runs there after the first registration
  // with a watcher has been accepted; `on_exit` when the thread ends (no session bus,
  // or the service stopped). Once per service.
  void Run(std::function<void()> on_ready, std::function<void()> on_exit);
  const std::string& BusName() const { return busName_; }

  Status SetIcon(std::span<const std::byte> png);
  void SetTitle(const std::string& title);
  void SetTooltip(const std::string& tooltip);
  // The menu's text direction ("TextDirection": "rtl" or "ltr").
  void SetRightToLeft(bool rtl);

  MenuId AddItem(const std::string& title, const std::string& tooltip);
  MenuId AddSeparator();
  MenuId AddSubItem(MenuId parent, const std::string& title, const std::string& tooltip);
  MenuId AddCheckSubItem(MenuId parent, const std::string& title, const std::string& tooltip,
                         bool checked);
  void SetItemTitle(MenuId id, const std::string& title);
  void SetItemChecked(MenuId id, bool checked);
  bool ItemChecked(MenuId id) const;

  // Blocks until an item is clicked and returns its id, one click at a time in the order
  // they came; nullopt once the service stops.
  std::optional<MenuId> WaitClick();
  // Asks the service's thread to leave the bus and end; waiters of WaitClick get nullopt
  // from now on. Returns at once; once only, later calls do nothing. Any thread, also
  // from a stop callback.
  void Stop();

  struct Item {
    std::string label;
    std::string tooltip;
    bool separator = false;
    bool checkable = false;
    bool checked = false;
    std::vector<MenuId> children;
  };

 private:
  struct Bus;
  void serve(std::function<void()> on_ready, std::function<void()> on_exit);
  // Adds the item, raises the revision and publishes the new layout.
  MenuId addLocked(MenuId parent, Item item);
  // Publishes the item's properties; emits the item's signal `name` (NewIcon, ...).
  void emitItemLocked(MenuId id);
  void emitLocked(const char* name);

  const std::string id_;
  const std::string busName_;
  std::unique_ptr<Bus> bus_;                 // the thread's D-Bus state; touched only on the thread
  std::unique_ptr<core::TaskOwner> thread_;  // the service's thread, from Run on

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable clicked_;
  std::map<MenuId, Item> items_;  // 0 is the root
  MenuId next_ = 1;
  uint32_t revision_ = 1;
  std::vector<IconPixmap> icon_;
  std::string title_;
  std::string tooltip_;
  bool rtl_ = false;
  std::vector<MenuId> clicks_;
  bool stopped_ = false;
  void* conn_ = nullptr;  // GDBusConnection*, set while serving

  friend struct TrayCalls;
};

}  // namespace quarn::ui
