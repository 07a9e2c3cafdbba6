#pragma once
// The activation of the connected card: one attempt's dialog at a time, and whether its
// switch to the device key runs. GTK thread only.
#include <memory>

#include "gateway/portal.hpp"

namespace quarn::ui {

class WindowHost;
struct ActivationDialog;

class CardActivation {
 public:
  explicit CardActivation(WindowHost& host) : host_(host) {}
  CardActivation(const CardActivation&) = delete;
  CardActivation& operator=(const CardActivation&) = delete;

  void startActivation();
  void stopActivation();
  void proveSilently(const gateway::Portal& portal);
  bool activationDialogOpen() const;
  // The open dialog in the current language.
  void retranslateActivation();

  // The activation call, which may switch the tunnel, runs.
  bool activating() const { return activating_; }
  // The open dialog, or none.
  const std::shared_ptr<ActivationDialog>& dialog() const { return actDlg_; }

 private:
  friend struct ActivationDialog;
  friend struct ConnectWindowProbe;

  WindowHost& host_;
  bool activating_ = false;
  std::shared_ptr<ActivationDialog> actDlg_;
};

}  // namespace quarn::ui
