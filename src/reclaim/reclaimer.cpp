/*
 * Takes a profile back by getting a ticket for a device key, building and checking the new
 * profile, and only then committing and switching. Run calls prepare, which either resumes the
 * stored replacement or starts a new reclaim and stores its result, then hands the text and ticket
 * id to switchOver. The public key ties the steps together: a ticket is accepted as ours only if
 * its template commits to the public half of the private key held here. Failures travel up as a
 * CallError, and an empty optional means success.
 */
#include "reclaim/reclaimer.hpp"

#include <fmt/format.h>

#include "configsig/assemble.hpp"
#include "configsig/canonical.hpp"
#include "configsig/verify.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway/discovery.hpp"
#include "reclaim/rounds.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::reclaim {

namespace {

using gateway::CallError;

CallError failure(std::string code) { return CallError{std::move(code), std::nullopt, false}; }

class ClientPortal : public Portal {
 public:
  explicit ClientPortal(std::shared_ptr<const gateway::PortalClient> c) : c_(std::move(c)) {}
  gateway::CallResult<gateway::Verified> ReclaimCommit(const Context& ctx,
                                                       const std::string& id) const override {
    return c_->ReclaimCommit(ctx, id);
  }
  gateway::CallResult<gateway::ReclaimTicket> ReclaimPending(const Context& ctx) const override {
    return c_->ReclaimPending(ctx);
  }
  gateway::CallResult<gateway::ReclaimTicket> ReclaimStart(const Context& ctx,
                                                           const std::string& public_key,
                                                           const std::string& code) const override {
    return c_->ReclaimStart(ctx, public_key, code);
  }

 private:
  std::shared_ptr<const gateway::PortalClient> c_;
};

}  // namespace

std::shared_ptr<Portal> PortalOf(std::shared_ptr<const gateway::PortalClient> client) {
  return std::make_shared<ClientPortal>(std::move(client));
}

// Callers must rule out the empty result before comparing, or two unreadable keys would look
// equal.
std::string publicOf(std::string_view conf) {
  return configsig::PublicKey(tunnels::PrivateKeyValue(conf)).value_or("");
}

std::string commentValue(std::string_view text, std::string_view key) {
  for (std::string_view line : configsig::splitLF(text)) {
    std::string_view l = core::TrimSpace(line);
    if (core::HasPrefix(l, "#")) l = core::TrimSpace(l.substr(1));
    // The first matching line decides even when its value is empty: "#quarn-device:" followed by
    // "# quarn-device: b" gives "". Only the key ignores case; the value keeps its own.
    if (l.size() >= key.size() && core::EqualFoldAscii(l.substr(0, key.size()), key)) {
      return std::string(core::TrimSpace(l.substr(key.size())));
    }
  }
  return "";
}

bool sameDevice(std::string_view old, std::string_view next) {
  for (std::string_view key : {"quarn-gateway:", "quarn-device:"}) {
    if (commentValue(old, key) != commentValue(next, key)) return false;
  }
  std::optional<gateway::Portal> a = gateway::ResolvePortal(old);
  std::optional<gateway::Portal> b = gateway::ResolvePortal(next);
  // Both portals must resolve; two texts without a usable one do not count as the same device.
  return a && b && *a == *b;
}

void Reclaimer::logf(const std::string& message) const {
  if (Logf) {
    Logf(message);
  } else {
    core::LogLine("[quarn-reclaim] " + message);
  }
}

std::optional<CallError> Reclaimer::Run(const Context& ctx, const std::string& code) const {
  auto prepared = prepare(ctx, code);
  if (!prepared) return prepared.error();
  return switchOver(ctx, prepared->conf, prepared->ticket.ReclaimID);
}

std::expected<Prepared, CallError> Reclaimer::prepare(const Context& ctx,
                                                      const std::string& code) const {
  if (std::optional<std::string> stored = Profiles->Pending()) {
    std::string pub = publicOf(*stored);
    if (!pub.empty()) {
      auto open = Portal->ReclaimPending(ctx);
      // A match means the stored text holds the private key this ticket was made for, so no code
      // is needed.
      if (open && configsig::TemplateCommitment(open->Template) == pub) {
        logf("resuming the open reclaim");
        return Prepared{std::move(*stored), std::move(*open)};
      }
      // The portal's open reclaim is for another key, or it has none: this replacement can
      // never be committed, and keeping it would make every resume fail the same way.
      const bool refused =
          open || (!open.error().Unreachable &&
                   (open.error().Code == "not_found" || open.error().Code == "stale"));
      if (refused) {
        if (auto dropped = Profiles->DropPending(); !dropped) {
          logf(fmt::format("dropping the stale profile failed: {}", dropped.error()));
        } else {
          logf("the stored profile is no longer open at the portal; dropped");
        }
      }
    }
  }
  // Checked after the resume attempt, which works without a code, and before ReclaimStart, so a
  // blank code is never sent.
  if (core::TrimSpace(code).empty()) return std::unexpected(failure("bad_code"));

  auto key = NewKey ? NewKey() : configsig::NewWireGuardKey();
  if (!key) return std::unexpected(failure("bad_profile"));

  auto ticket = Portal->ReclaimStart(ctx, key->public_key, code);
  // An unreachable portal may still have taken the start. The key was made just above for this
  // call, so an open ticket committing to it comes from that start; otherwise the first error
  // stands.
  if (!ticket && ticket.error().Unreachable) {
    auto open = Portal->ReclaimPending(ctx);
    if (open && configsig::TemplateCommitment(open->Template) == key->public_key) {
      logf("start answer lost; the open ticket is ours");
      ticket = std::move(*open);
    }
  }
  if (!ticket) return std::unexpected(ticket.error());

  std::optional<std::string> conf = assemble(*ticket, key->private_key.Reveal());
  if (!conf) return std::unexpected(failure("bad_profile"));
  // Saved before switchOver commits, so a reclaim interrupted after the commit can still be
  // resumed with its private key.
  if (auto saved = Profiles->SavePending(*conf); !saved) {
    logf(fmt::format("storing the new profile failed: {}", saved.error()));
    return std::unexpected(failure("bad_profile"));
  }
  return Prepared{std::move(*conf), std::move(*ticket)};
}

std::optional<std::string> Reclaimer::assemble(const gateway::ReclaimTicket& ticket,
                                               const std::string& private_key) const {
  auto file = configsig::AssembleV2(ticket.SignatureLine, ticket.Template, private_key);
  if (!file) {
    logf(fmt::format("assemble refused: {}", file.error()));
    return std::nullopt;
  }
  auto body = Verify ? Verify(*file) : configsig::Verify(*file);
  // The assembled file holds the private key. Verify returned a separate string, so body survives
  // the wipe.
  core::WipeString(*file);
  if (!body) {
    logf(fmt::format("the new profile does not verify: {}", body.error()));
    return std::nullopt;
  }
  std::string conf = std::move(*body) + "\n";
  // A good signature is not enough: a signed profile for device "desktop-2" is refused when
  // OldConf names "laptop-7".
  if (!tunnels::IsValid(conf) || tunnels::HasScriptHook(conf) || !sameDevice(OldConf, conf)) {
    logf("the new profile is not a replacement for this one");
    core::WipeString(conf);
    return std::nullopt;
  }
  return conf;
}

std::optional<CallError> Reclaimer::switchOver(const Context& ctx, const std::string& conf,
                                               const std::string& reclaim_id) const {
  // The type is qualified because the member Rounds hides it inside this method. The callbacks
  // capture conf and reclaim_id by reference, so rounds must not outlive this call.
  const reclaim::Rounds rounds{
      .HandshakeWithin = HandshakeWithin,
      .Count = Rounds,
      .Say = {"the new key", "the old one", "reclaimed"},
      .Commit = [&](const Context& c) { return ErrorOf(Portal->ReclaimCommit(c, reclaim_id)); },
      .Ends = [&](const CallError& e) -> std::optional<CallError> {
        // Other codes, such as busy, give none and do not end the rounds. Both not_found and stale
        // end them as stale, since the ticket can no longer be committed.
        if (e.Code != "stale" && e.Code != "not_found") return std::nullopt;
        if (auto dropped = Profiles->DropPending(); !dropped) {
          logf(fmt::format("dropping the stale profile failed: {}", dropped.error()));
        }
        return failure("stale");
      },
      .Keep =
          [&] {
            // This callback returns nothing, so a failed promotion is logged without turning the
            // result into an error.
            if (auto promoted = Profiles->Promote(conf); !promoted) {
              logf(fmt::format("replacing the saved profile failed: {}", promoted.error()));
            }
          },
      .Logf = [this](const std::string& message) { logf(message); },
  };
  return SwitchOver(ctx, *Tunnel, conf, OldConf, rounds);
}

}  // namespace quarn::reclaim
