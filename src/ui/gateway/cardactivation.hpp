#pragma once
// The activation of the connected card: one attempt's dialog at a time, and whether its
// switch to the device key runs. GTK thread only.
#include <memory>

#include "gateway/portal.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"

namespace quarn::ui {

struct ActivationDialog;

class CardActivation {
 public:
  CardActivation(WindowHost& host, WindowOwners own, ConnectRoad& road)
      : host_(host), own_(std::move(own)), road_(road) {}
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
  WindowOwners own_;
  ConnectRoad& road_;
  bool activating_ = false;
  std::shared_ptr<ActivationDialog> actDlg_;
};

}  // namespace quarn::ui
