#include "tunnels/import.hpp"

#include <chrono>

#include "configsig/errors.hpp"
#include "configsig/verify.hpp"
#include "core/clock.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/cardtunnel.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/store.hpp"

namespace quarn::tunnels {
namespace {

// "imp:" and the time in nanoseconds; one past any id already taken, so two imports in
// the same tick never share an id.
std::string newImportID(const std::vector<SavedTunnel>& list) {
  auto now = core::SystemClock().Now();
  long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  for (;;) {
    std::string id = std::string(kImportIDPrefix) + std::to_string(ns);
    bool taken = false;
    for (const auto& t : list) taken = taken || t.ID == id;
    if (!taken) return id;
    ++ns;
  }
}

// The refusals every imported text goes through.
Status checkText(const std::string& text) {
  if (!IsValid(text)) return Fail(kSignedNotConfig);
  // Signed files never bring commands of their own.
  if (HasScriptHook(text)) return Fail(kSignedScriptHook);
  return {};
}

std::string labelFor(const std::string& text, std::string_view proposed) {
  std::string label = Label(text);
  return label.empty() ? std::string(proposed) : label;
}

}  // namespace

ImportHooks& GetImportHooks() {
  static ImportHooks hooks{
      [](std::string_view bytes) { return configsig::Verify(bytes); },
      [](std::string_view bytes) { return configsig::VerifyCard(bytes); },
  };
  return hooks;
}

std::string cardActivationID(std::string_view card_text) {
  auto card = GetImportHooks().verify_card(card_text);
  return card ? card->ActivationID : "";
}

std::pair<SavedTunnel, Status> Store::Import(std::string_view bytes, std::string_view label) {
  std::scoped_lock lock(mu_);
  auto body = GetImportHooks().verify(bytes);
  if (!body) {
    if (configsig::IsRejection(body.error(), configsig::kIsActivationCard)) {
      return importCardLocked(bytes, label);
    }
    return {SavedTunnel{}, Fail(body.error())};
  }
  const std::string text = *body + "\n";
  if (auto ok = checkText(text); !ok) return {SavedTunnel{}, ok};
  const std::string new_label = labelFor(text, label);

  if (const std::string key = PrivateKeyValue(text); !key.empty()) {
    for (auto& t : list_) {
      if (PrivateKeyValue(t.Conf) != key) continue;
      // An account profile is never replaced by an imported copy of itself.
      if (t.Source == kSourceAccount) return {t, {}};
      t = reimported(t, text, new_label);
      return {t, saveLocked()};
    }
  }
  SavedTunnel t;
  t.ID = newImportID(list_);
  t.Label = new_label;
  t.Conf = text;
  t.Source = std::string(kSourceImport);
  t.Imported = true;
  list_.push_back(t);
  return {t, saveLocked()};
}

std::pair<SavedTunnel, Status> Store::importCardLocked(std::string_view bytes,
                                                       std::string_view label) {
  auto card = GetImportHooks().verify_card(bytes);
  if (!card) return {SavedTunnel{}, Fail(card.error())};
  const std::string text = card->Body + "\n";
  if (auto ok = checkText(text); !ok) return {SavedTunnel{}, ok};
  auto conf = ActivationTunnel(card->Body);
  if (!conf || !IsValid(*conf)) return {SavedTunnel{}, Fail(kSignedNotConfig)};
  const std::string new_label = labelFor(text, label);

  for (auto& t : list_) {
    if (t.Card.empty() || t.Activated) continue;
    if (cardActivationID(t.Card) != card->ActivationID) continue;
    if (!t.Renamed) t.Label = new_label;
    t.Conf = *conf;
    t.Card = card->Signed();
    return {t, saveLocked()};
  }
  SavedTunnel t;
  t.ID = newImportID(list_);
  t.Label = new_label;
  t.Conf = std::move(*conf);
  t.Source = std::string(kSourceImport);
  t.Card = card->Signed();
  list_.push_back(t);
  return {t, saveLocked()};
}

}  // namespace quarn::tunnels
