#pragma once
// The stay-connected prompt of a gateway session in its stay phase. The controller lives
// as long as the main window and keeps the open prompt; GTK thread unless said.
#include <memory>

#include "ui/base/host.hpp"

namespace Gtk {
class Window;
}  // namespace Gtk

namespace quarn::gateway {
class Session;
}  // namespace quarn::gateway

namespace quarn::ui {

struct StayDialog;

class StayController {
 public:
  StayController(WindowHost& host, WindowOwners own);
  ~StayController();
  StayController(const StayController&) = delete;
  StayController& operator=(const StayController&) = delete;

  // The prompt of `s` over the main window, or the open one presented again; a
  // notification too when the main window is hidden or not active. Nothing without `s`.
  void show(const std::shared_ptr<gateway::Session>& s);
  // Closes the open prompt without touching its session.
  void close();
  bool open() const { return dlg_ != nullptr; }
  // The open prompt's window, or nullptr.
  Gtk::Window* window() const;
  // Leaves the prompt `d` when it is the open one, which offers "Verify now" again.
  void forget(const StayDialog* d);

  const i18n::Translator& tr() const { return own_.tr; }

 private:
  WindowHost& host_;
  WindowOwners own_;
  std::shared_ptr<StayDialog> dlg_;
};

}  // namespace quarn::ui
