#include "activation/presence.hpp"

#include <mutex>

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quarn::activation {
namespace {

constexpr std::string_view kPemLabel = "EC PRIVATE KEY";

CallError codeError(std::string code) {
  CallError e;
  e.Code = std::move(code);
  return e;
}

std::string keyFolder(const std::string& dir) {
  if (!dir.empty()) return dir;
  return *config::UserFilePath("presence", config::Fallback::Prefixed);
}

// The folder is made owner-only. In the shared TMPDIR fallback another local user could
// have made it first, so there it must also turn out to be a real folder of ours.
Status ensureFolder(const std::string& folder) {
  if (config::InSharedTemp(folder)) return core::EnsurePrivateDir(folder);
  return core::MkdirAll(folder, 0700);
}

// The first PEM block of the file, whatever its type, as a SEC 1 P-256 private key.
Result<core::Secret> loadKey(const std::string& path) {
  auto text = core::ReadOwned(path);
  if (!text) return std::unexpected(text.error());
  core::Secret pem(std::move(*text));
  auto der = core::PemDecode(pem.Reveal(), "");
  if (!der) return Failf("{}: not a key file", path);
  core::Secret key(std::move(*der));
  // Signing takes the key as it is; this only proves that it parses as one.
  if (!core::EcdsaP256PublicFromPrivate(key.Reveal())) return Failf("{}: not a p-256 key", path);
  return key;
}

Status saveKey(const std::string& path, const core::Secret& key) {
  auto sec1 = core::EcdsaP256PrivateToSec1(key.Reveal());
  if (!sec1) return std::unexpected(sec1.error());
  core::Secret pem(core::PemEncode(sec1->Reveal(), kPemLabel));
  return core::WriteExclusive(path, pem.Reveal(), 0600);
}

}  // namespace

std::string KeyID(std::string_view public_der) {
  return core::HexEncode(core::Sha256(public_der).substr(0, 16));
}

std::optional<std::string> DeviceMessage(const gateway::DeviceChallenge& challenge,
                                         std::string_view key_id) {
  const std::string_view lines[] = {kDeviceMessageTag,
                                    challenge.Purpose,
                                    challenge.GatewayID,
                                    challenge.DeviceRef,
                                    challenge.ChallengeID,
                                    challenge.Nonce,
                                    key_id,
                                    "-"};
  std::string out;
  for (std::string_view line : lines) {
    if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string Presence::keyPath() const {
  std::string name = core::HexEncode(core::Sha256(Addr).substr(0, 8)) + ".pem";
  return core::JoinPath(keyFolder(Dir), name);
}

void Presence::Prove(const Context& ctx) const {
  if (auto done = prove(ctx); !done) {
    core::Logf("[quarn-presence] silent proof skipped: {}", done.error());
  }
}

Status Presence::prove(const Context& ctx) const {
  const std::string path = keyPath();
  std::scoped_lock turn(core::PathLock(path));
  if (auto folder = ensureFolder(core::DirName(path)); !folder) {
    return Wrapf("presence key folder", folder.error());
  }
  if (auto key = loadKey(path)) {
    auto failed = send(ctx, *key, false);
    if (!failed) return {};
    if (failed->Code != "not_registered") return Fail(failed->ToError());
    // The portal forgot the key: a new one is registered in its place.
    if (auto removed = core::RemoveIfExists(path); !removed) return removed;
  }
  auto made = core::EcdsaP256Generate();
  if (!made) return std::unexpected(made.error());
  if (auto saved = saveKey(path, made->private_der); !saved) {
    return Wrapf("presence key", saved.error());
  }
  if (auto failed = send(ctx, made->private_der, true)) {
    // The send's failure is the one to tell; a key left behind is replaced at the next proof.
    (void)core::RemoveIfExists(path);
    return Fail(failed->ToError());
  }
  return {};
}

std::optional<CallError> Presence::send(const Context& ctx, const core::Secret& key,
                                        bool register_key) const {
  auto public_der = core::EcdsaP256PublicFromPrivate(key.Reveal());
  if (!public_der) return codeError("bad_key");
  const std::string key_id = KeyID(*public_der);

  auto challenge = Portal->DeviceChallenge(ctx, "presence");
  if (!challenge) return challenge.error();
  auto message =
      challenge->Purpose == "presence" ? DeviceMessage(*challenge, key_id) : std::nullopt;
  if (!message) return codeError("bad_challenge");

  auto signature = core::EcdsaP256Sign(key.Reveal(), *message);
  if (!signature) return codeError("bad_key");

  gateway::Fields fields{{"challengeId", challenge->ChallengeID},
                         {"signature", core::Base64Encode(*signature)}};
  CallResult<void> answer;
  if (register_key) {
    fields["publicKey"] = core::Base64Encode(*public_der);
    fields["alg"] = "ES256";
    fields["protection"] = "software";
    fields["platform"] = "linux";
    answer = Portal->PresenceRegister(ctx, fields);
  } else {
    fields["keyId"] = key_id;
    answer = Portal->PresenceProve(ctx, fields);
  }
  if (!answer) return answer.error();
  return std::nullopt;
}

}  // namespace quarn::activation
