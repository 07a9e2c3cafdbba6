/*
 * Turns a text into a signature line and, except for templates, puts that line in front of the
 * text. The text is first reduced to its canonical body, and v2 and c1 then commit the private key
 * in it. SignatureLineFor wraps the result in the message layout of the version and signs it.
 * Failures travel back to the caller as a Result, so no partial output is returned.
 */
#include "testsigner/signer.hpp"

#include "configsig/canonical.hpp"
#include "configsig/verify.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace quarn::testsigner {
namespace {

// An empty seed selects the test seed. Applying this twice on one path is harmless, since the
// second call gets a seed that is already filled in.
std::string seedOr(std::string_view seed) { return seed.empty() ? TestSeed() : std::string(seed); }

Result<std::string> signed_(std::string_view line, std::string_view text) {
  std::string out(line);
  out.push_back('\n');
  out.append(text);
  return out;
}

// Shared path of v2 and c1. The signature covers the committed body, but the output carries the
// original text, so a verifier has to repeat both steps, canonical form first, to get the same
// bytes.
Result<std::string> signCommitted(std::string_view version, std::string_view text,
                                  std::string_view seed, std::string_view key_id) {
  auto committed = configsig::CommitPrivateKey(configsig::CanonicalBody(text));
  if (!committed) return Fail(committed.error());
  auto line = SignatureLineFor(version, key_id, seedOr(seed), *committed);
  if (!line) return line;
  return signed_(*line, text);
}

}  // namespace

std::string TestSeed() { return *core::HexDecode(kTestSeedHex); }

// The id must stay equal to the default key_id of the signing functions, or a lookup by that id
// finds no key here.
configsig::KeyTable TestKeys() { return {{"k1", *core::Ed25519PublicFromSeed(TestSeed())}}; }

Result<std::string> SignatureLineFor(std::string_view version, std::string_view key_id,
                                     std::string_view seed, std::string_view body) {
  // The body is used as given, so the caller must pass the form that belongs to the version.
  std::string msg;
  if (version == configsig::kVersionV1) {
    msg = configsig::Message(key_id, body);
  } else if (version == configsig::kVersionV2) {
    msg = configsig::MessageV2(key_id, body);
  } else if (version == configsig::kVersionC1) {
    msg = configsig::MessageCard(key_id, body);
  } else {
    return Failf("testsigner: unknown version {}", version);
  }
  auto sig = core::Ed25519Sign(seedOr(seed), msg);
  if (!sig) return Fail(sig.error());
  return fmt::format("# quarn-signature: {} {} {}", version, key_id, core::Base64Encode(*sig));
}

Result<std::string> SignV1(std::string_view text, std::string_view seed, std::string_view key_id) {
  auto line =
      SignatureLineFor(configsig::kVersionV1, key_id, seedOr(seed), configsig::CanonicalBody(text));
  if (!line) return line;
  return signed_(*line, text);
}

Result<std::string> SignV2(std::string_view text, std::string_view seed, std::string_view key_id) {
  return signCommitted(configsig::kVersionV2, text, seed, key_id);
}

Result<std::string> SignCard(std::string_view text, std::string_view seed,
                             std::string_view key_id) {
  return signCommitted(configsig::kVersionC1, text, seed, key_id);
}

// Skips the commit step, as the template already holds the public key, and returns the line
// without the text.
Result<std::string> SignTemplate(std::string_view template_text, std::string_view seed,
                                 std::string_view key_id) {
  return SignatureLineFor(configsig::kVersionV2, key_id, seedOr(seed),
                          configsig::CanonicalBody(template_text));
}

}  // namespace quarn::testsigner
