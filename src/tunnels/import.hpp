#pragma once
// Import of profile files the user opened: only files signed by the service are taken.
// A signed profile becomes, or updates, an imported profile (matched by private key); an
// activation card becomes, or refreshes, a card profile awaiting its activation (matched
// by activation code while still pending).
//
//   std::pair<SavedTunnel, Status> Store::Import(std::string_view bytes,
//                                                std::string_view label);
// (defined in import.cpp, declared in store.hpp) holds the store's lock for the whole
// call. It returns the profile as stored or found, or an empty profile and the refusal:
// a signature rejection (matches configsig::kNotValidSigned), kSignedNotConfig or
// kSignedScriptHook. When only writing the list fails, the updated profile and the write
// error come back together (the list in memory holds the change).
#include <functional>
#include <string>
#include <string_view>

#include "configsig/card.hpp"
#include "core/error.hpp"

namespace quarn::tunnels {

// The signature checks the import goes through; tests may replace them.
struct ImportHooks {
  std::function<Result<std::string>(std::string_view)> verify;
  std::function<Result<configsig::Card>(std::string_view)> verify_card;
};
ImportHooks& GetImportHooks();

// The activation code of a stored card text that verifies as a card, else empty.
std::string cardActivationID(std::string_view card_text);

}  // namespace quarn::tunnels
