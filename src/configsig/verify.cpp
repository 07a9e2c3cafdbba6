/*
 * Checks a signed text and hands back its canonical body. verifyParts does the work: it normalizes
 * the text, finds the one signature line, looks up its key, rebuilds the signed message and checks
 * the Ed25519 signature over it. verifyWith then turns away cards, and Verify supplies the active
 * key table. The first check that fails decides the rejection, so moving a check changes what
 * callers see.
 */
#include "configsig/verify.hpp"

#include <vector>

#include "configsig/canonical.hpp"
#include "configsig/card.hpp"
#include "configsig/errors.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace quarn::configsig {
namespace {

std::string message(std::string_view label, std::string_view key_id, std::string_view body) {
  std::string m;
  m.reserve(label.size() + key_id.size() + 1 + body.size());
  m.append(label);
  m.append(key_id);
  m.push_back('\n');
  m.append(body);
  return m;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::string Message(std::string_view key_id, std::string_view canonical_body) {
  return message(kLabelV1, key_id, canonical_body);
}

std::string MessageV2(std::string_view key_id, std::string_view committed_body) {
  return message(kLabelV2, key_id, committed_body);
}

std::string MessageCard(std::string_view key_id, std::string_view committed_body) {
  return message(kLabelC1, key_id, committed_body);
}

Result<VerifiedParts> verifyParts(std::string_view bytes, const KeyTable& keys) {
  if (bytes.size() > kMaxInput) return Fail(Rejection(kTooLarge));
  if (!core::IsValidUtf8(bytes)) return Fail(Rejection(kNotUtf8));
  // Dropped after the size check, so the mark's three bytes count toward kMaxInput.
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  const std::string text = normalizeNewlines(bytes);

  // sig_line, version and key_id are views into text, which must therefore live until the return
  // copies them.
  std::string_view sig_line;
  size_t count = 0;
  for (std::string_view line : splitLF(text)) {
    if (!isSignatureLine(line)) continue;
    if (++count > 1) return Fail(Rejection(kManySignatureLines));
    sig_line = trimSpace(line);
  }
  if (count == 0) return Fail(Rejection(kNoSignatureLine));

  std::vector<std::string_view> f = fields(sig_line);
  if (f.size() != 5 || f[0] != "#" || f[1] != "quarn-signature:") {
    return Fail(Rejection(kMalformedSignatureLine));
  }
  const std::string_view version = f[2];
  if (version != kVersionV1 && version != kVersionV2 && version != kVersionC1) {
    return Fail(Rejection(kUnsupportedVersion));
  }
  const std::string_view key_id = f[3];
  // The id is read before anything is verified. It only selects the key, and as part of the
  // message it is covered by the signature too.
  auto key = keys.find(key_id);
  if (key == keys.end()) return Fail(Rejection(kUnknownKeyID));
  auto signature = core::Base64Decode(f[4]);
  if (!signature || signature->size() != 64) return Fail(Rejection(kBadSignatureEncoding));

  std::string body = canonicalize(text);
  std::string msg;
  if (version == kVersionV1) {
    msg = Message(key_id, body);
  } else {
    auto committed = CommitPrivateKey(body);
    // A body whose private key can't be committed is refused here, before the signature is looked
    // at.
    if (!committed) return Fail(committed.error());
    msg = version == kVersionV2 ? MessageV2(key_id, *committed) : MessageCard(key_id, *committed);
  }
  if (!core::Ed25519Verify(key->second, msg, *signature)) {
    return Fail(Rejection(kSignatureMismatch));
  }
  // Comes after the signature check, so a card altered after signing gives kSignatureMismatch;
  // kBadCardLines means that the signed text itself lacked proper card lines.
  if (version == kVersionC1 && !cardFields(body)) return Fail(Rejection(kBadCardLines));
  return VerifiedParts{std::move(body), std::string(version), std::string(sig_line)};
}

Result<std::string> verifyWith(std::string_view bytes, const KeyTable& keys) {
  auto parts = verifyParts(bytes, keys);
  if (!parts) return Fail(parts.error());
  if (parts->version == kVersionC1) return Fail(Rejection(kIsActivationCard));
  return std::move(parts->body);
}

Result<std::string> Verify(std::string_view bytes) { return verifyWith(bytes, ActiveKeys()); }

}  // namespace quarn::configsig
