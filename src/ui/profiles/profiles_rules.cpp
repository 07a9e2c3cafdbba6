/*
 * Turns a failed import, a saved tunnel or a delete request into translation keys or a row end by
 * plain branching, with no state kept between calls.
 */
#include "ui/profiles/profiles_rules.hpp"

#include "configsig/errors.hpp"
#include "tunnels/errors.hpp"

namespace quarn::ui {

std::string importNoticeKey(const Error& first) {
  if (first.Is(configsig::kNotValidSigned) || first.Is(tunnels::kSignedNotConfig) ||
      first.Is(tunnels::kSignedScriptHook))
    return "home.importRejected";
  return "home.importReadFailed";
}

ManageRowEnd manageRowEnd(const tunnels::SavedTunnel& t) {
  // Asked first, so an enrolled home ends in Nothing whatever IsUserRemovable says.
  if (t.IsEnrolledHome()) return ManageRowEnd::Nothing;
  return t.IsUserRemovable() ? ManageRowEnd::Delete : ManageRowEnd::Included;
}

DeleteWording deleteWording(bool home) {
  if (home) return {"home.delete.confirm", "home.action.remove"};
  return {"delete.profile.confirm", "action.delete"};
}

}  // namespace quarn::ui
