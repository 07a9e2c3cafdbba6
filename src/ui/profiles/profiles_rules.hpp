#pragma once
// The profile import's and management's decisions as pure functions: no GTK, no I/O, no
// threads.
#include <string>

#include "core/error.hpp"
#include "tunnels/store.hpp"

namespace quarn::ui {

// The body key of the import notice for the first failure of an import: the refusal of
// an unsigned file, a non-tunnel file or a script hook, else the read failure.
std::string importNoticeKey(const Error& first);

// What ends a row of the management window.
enum class ManageRowEnd {
  Nothing,   // an enrolled home profile
  Delete,    // a profile the user may remove
  Included,  // an account profile: "Included in your subscription"
};
ManageRowEnd manageRowEnd(const tunnels::SavedTunnel& t);

// The title and confirm button of the delete confirmation.
struct DeleteWording {
  std::string titleKey;
  std::string confirmKey;
  bool operator==(const DeleteWording&) const = default;
};
DeleteWording deleteWording(bool home);

}  // namespace quarn::ui
