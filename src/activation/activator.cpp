/*
 * Turns a card's profile into a device profile in two calls that share the stored reservation.
 * Check polls the portal and maps its status to the dialog's next step. Activate cleans the code,
 * has reserve obtain a key and an activation id, and passes both to switchOver, which leaves the
 * commit, switch and fall-back rounds to reclaim::SwitchOver. The key is stored first without an
 * id and then with it, so a later call can tell an unanswered start from an open reservation and
 * pick up at the right point.
 */
#include "activation/activator.hpp"

#include <vector>

#include "activation/hooks.hpp"
#include "configsig/canonical.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "reclaim/rounds.hpp"

namespace quarn::activation {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckFor = 20s;
constexpr auto kDefaultPoll = 1s;

// Lines the device profile never carries: the signature and the card's own lines.
constexpr std::string_view kDropped[] = {
    "# quarn-signature:", "# quarn-card:", "# quarn-activation:", "# quarn-card-expires:"};

CallError codeError(std::string code) {
  CallError e;
  e.Code = std::move(code);
  return e;
}

// TrimSpace clears the ends and the loop removes plain spaces inside, so "  abcd - 12 34\t"
// becomes "ABCD-1234". A tab between characters stays.
std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : core::TrimSpace(code)) {
    if (c != ' ') out.push_back(c);
  }
  return core::UnicodeUpper(out);
}

}  // namespace

// Walks the body line by line, remembering the current section. Matching uses a trimmed,
// lower-cased view, while kept lines are copied untrimmed. The header must match as a whole, so "[
// Interface ]" does not count.
std::optional<std::string> ActivatedConfig(std::string_view card_body,
                                           std::string_view private_key) {
  if (!configsig::PublicKey(private_key)) return std::nullopt;
  std::vector<std::string> kept;
  std::string section;
  int replaced = 0;
  size_t start = 0;
  while (true) {
    // The last line may lack a newline: end is then npos and the loop stops after handling it.
    // Output lines always get one.
    size_t end = card_body.find('\n', start);
    std::string_view line =
        card_body.substr(start, end == std::string_view::npos ? end : end - start);
    std::string_view trimmed = core::TrimSpace(line);
    if (core::HasPrefix(trimmed, "[")) section = core::UnicodeLower(trimmed);
    bool drop = false;
    for (std::string_view prefix : kDropped) drop = drop || core::HasPrefix(trimmed, prefix);
    if (!drop) {
      size_t eq = trimmed.find('=');
      if (section == "[interface]" && eq != std::string_view::npos &&
          core::UnicodeLower(core::TrimSpace(trimmed.substr(0, eq))) == "privatekey") {
        kept.push_back("PrivateKey = " + std::string(private_key));
        ++replaced;
      } else {
        kept.emplace_back(line);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Zero means there was no key to replace, two or more that the choice is ambiguous. The kept
  // lines can hold private keys, so they are wiped on this path too.
  if (replaced != 1) {
    for (auto& l : kept) core::WipeString(l);
    return std::nullopt;
  }
  std::string out;
  for (auto& l : kept) {
    out += l;
    out += '\n';
    core::WipeString(l);
  }
  return out;
}

void Activator::dropPending() const {
  if (auto dropped = Profiles->DropPending(); !dropped) {
    logf(fmt::format("dropping the pending key failed: {}", dropped.error()));
  }
}

void Activator::logf(const std::string& message) const {
  if (Logf) return Logf(message);
  core::Logf("[quarn-activation] {}", message);
}

CallResult<Next> Activator::Check(const Context& ctx) const {
  core::Clock& clock = *hooks().clock;
  const auto deadline = clock.Monotonic() + kCheckFor;
  const auto pause = Poll > 0ns ? Poll : kDefaultPoll;
  while (true) {
    auto status = Portal->ActivationStatus(ctx);
    if (status) return decide(*status);
    // The deadline is tested after a request, so at least one is sent. A failure at exactly 20 s
    // is not yet past it and gets one more pause and try.
    if (!status.error().Unreachable || clock.Monotonic() > deadline || ctx.Done()) {
      return std::unexpected(status.error());
    }
    if (!clock.Sleep(ctx, pause)) return std::unexpected(CallError::MakeUnreachable());
  }
}

// Expiry is tested first, so it wins over a matching reservation. An empty stored id proves no
// reservation and never matches; with a matching id the code was already accepted, so none is
// asked for again.
CallResult<Next> Activator::decide(const gateway::ActivationStatus& status) const {
  const auto pending = Profiles->Pending();
  if (status.Card) {
    if (status.State == "expired") return std::unexpected(codeError("card_expired"));
    if (pending && !pending->ActivationID.empty() && pending->ActivationID == status.PendingID()) {
      return Next::NextActivate;
    }
    return status.Authorization == "code" ? Next::NextCode : Next::NextActivate;
  }
  // The portal already bound a device key; the local switch is still to do.
  if (status.KeyOrigin == "device" && pending) return Next::NextActivate;
  return std::unexpected(codeError("already_activated"));
}

std::optional<CallError> Activator::Activate(const Context& ctx, std::string_view code) const {
  auto reserved = reserve(ctx, normalizeCode(code));
  if (!reserved) return reserved.error();
  // The result is held in out so that the profile, which contains the device's private key, is
  // wiped after success and failure alike.
  auto out = switchOver(ctx, reserved->conf, reserved->activation_id);
  core::WipeString(reserved->conf);
  return out;
}

CallResult<Activator::Reserved> Activator::reserve(const Context& ctx,
                                                   const std::string& code) const {
  const auto bad_profile = [] { return std::unexpected(codeError("bad_profile")); };
  auto pending = Profiles->Pending();
  if (pending && !pending->ActivationID.empty()) {
    auto status = Portal->ActivationStatus(ctx);
    // Either the portal still holds this reservation open, or it committed the key and the switch
    // never finished. In other cases, a failed status call included, control falls through to a
    // new start with the stored key.
    if (status && (status->PendingID() == pending->ActivationID ||
                   (!status->Card && status->KeyOrigin == "device"))) {
      auto conf = ActivatedConfig(CardBody, pending->PrivateKey.Reveal());
      if (!conf) return bad_profile();
      logf("resuming the open activation");
      return Reserved{std::move(*conf), pending->ActivationID};
    }
  }

  core::Secret key;
  if (pending && !pending->PrivateKey.Empty()) {
    key = pending->PrivateKey;
  } else {
    auto made = NewKey ? NewKey() : configsig::NewWireGuardKey();
    if (!made) return bad_profile();
    key = made->private_key;
    // Stored before anything is sent, so that a lost answer reuses the same key.
    if (auto saved = Profiles->SavePending({key, ""}); !saved) {
      logf(fmt::format("storing the new key failed: {}", saved.error()));
      return bad_profile();
    }
  }

  auto public_key = configsig::PublicKey(key.Reveal());
  auto conf = ActivatedConfig(CardBody, key.Reveal());
  // Tested before the portal is asked, so a body that cannot give a device profile never causes a
  // reservation there.
  if (!public_key || !conf) {
    dropPending();
    return bad_profile();
  }
  auto id = Portal->ActivationStart(ctx, *public_key, code);
  if (!id) {
    // Other errors keep the key, so the next try offers the portal the same public key.
    if (id.error().Code == "bad_key") dropPending();
    return std::unexpected(id.error());
  }
  // Only logged, since this run has the id in hand. Without a stored id, a later attempt goes
  // through ActivationStart instead of resuming.
  if (auto saved = Profiles->SavePending({key, *id}); !saved) {
    logf(fmt::format("storing the reservation failed: {}", saved.error()));
  }
  return Reserved{std::move(*conf), std::move(*id)};
}

std::optional<CallError> Activator::switchOver(const Context& ctx, const std::string& conf,
                                               const std::string& activation_id) const {
  // The callbacks refer to this call's arguments, so rounds must not outlive it.
  const reclaim::Rounds rounds{
      .HandshakeWithin = HandshakeWithin,
      .Count = Rounds,
      .Say = {"the device key", "the card", "activated"},
      .Commit =
          [&](const Context& c) {
            return reclaim::ErrorOf(Portal->ActivationCommit(c, activation_id));
          },
      .Ends = [&](const CallError& e) -> std::optional<CallError> {
        // These two codes end the activation and discard the key. None lets the round go on to the
        // switch, because a commit may have taken effect despite an error answer.
        if (e.Code != "stale" && e.Code != "card_expired") return std::nullopt;
        dropPending();
        return e;
      },
      .Keep =
          [&] {
            if (auto finished = Profiles->Finish(conf); !finished) {
              logf(fmt::format("storing the activated profile failed: {}", finished.error()));
            }
          },
      .Logf = [this](const std::string& message) { logf(message); },
  };
  return reclaim::SwitchOver(ctx, *Tunnel, conf, Conf, rounds);
}

}  // namespace quarn::activation
