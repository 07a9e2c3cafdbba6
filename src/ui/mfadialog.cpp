#include "ui/mfadialog.hpp"

#include "ui/connect.hpp"

namespace quarn::ui {

// The dialog's pages come with the verification screens; until then none opens.
std::shared_ptr<MfaDialog> newMfaDialog(ConnectWindow& /*c*/,
                                        std::shared_ptr<gateway::Session> /*s*/) {
  return nullptr;
}

void ConnectWindow::forgetMfaDialog(const MfaDialog* d) {
  if (mfaDlg_.get() == d) mfaDlg_.reset();
}

}  // namespace quarn::ui
