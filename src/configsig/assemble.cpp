/*
 * Turns a signed template and a private key into a full profile, and reads the public key a
 * template commits to. Both functions bring the template to canonical form, walk its key lines and
 * accept exactly one, a PrivateKey.pub line under [Interface]. AssembleV2 then swaps that line for
 * the private key, provided the key derives the committed public key.
 */
#include "configsig/assemble.hpp"

#include <optional>
#include <vector>

#include "configsig/canonical.hpp"
#include "configsig/errors.hpp"
#include "configsig/keys.hpp"

namespace quarn::configsig {
namespace {

// The value of a key line after its name: white space, one "=", then the trimmed rest.
std::string_view valueAfterName(std::string_view after_name) {
  // Takes off one "=" only, so any further "=" stays part of the value.
  std::string_view rest = trimLeftSpace(after_name);
  if (rest.starts_with('=')) rest.remove_prefix(1);
  return trimSpace(rest);
}

// True for an empty value too, which has no fields, and for "ab cd", which has two.
bool holdsSpace(std::string_view v) { return fields(v).size() != 1; }

}  // namespace

Result<std::string> AssembleV2(std::string_view signature_line, std::string_view template_text,
                               std::string_view private_key) {
  std::string_view sig = trimSpace(signature_line);
  // The break is looked for after trimming, so a trailing line end passes while one inside, which
  // would add a line to the profile, is refused.
  if (sig.find_first_of("\r\n") != std::string_view::npos || !isSignatureLine(sig)) {
    return Fail(kCannotAssemble);
  }
  std::vector<std::string_view> f = fields(sig);
  if (f.size() != 5 || f[0] != "#" || f[1] != "quarn-signature:" || f[2] != kVersionV2) {
    return Fail(kCannotAssemble);
  }

  const std::string body = CanonicalBody(template_text);
  std::vector<std::string_view> lines = splitLF(body);
  std::optional<size_t> at;
  std::string_view committed;
  for (const KeyLine& k : keyLines(lines)) {
    // A set `at` means a second key line, refused even if it repeats the first.
    if (at || k.section != "interface" || !hasPrefixFold(k.after, ".pub")) {
      return Fail(kCannotAssemble);
    }
    std::string_view value = valueAfterName(k.after.substr(4));
    if (value.empty() || holdsSpace(value)) return Fail(kCannotAssemble);
    at = k.index;
    committed = value;
  }
  if (!at) return Fail(kCannotAssemble);
  auto pub = x25519Public(private_key);
  if (!pub || *pub != committed) return Fail(kCannotAssemble);

  std::string key_line = "PrivateKey = ";
  key_line.append(private_key);
  // lines holds views into body and key_line, so both must outlive the joinLF call below.
  lines[*at] = key_line;
  std::string out(sig);
  out.push_back('\n');
  out.append(joinLF(lines));
  out.push_back('\n');
  return out;
}

std::string TemplateCommitment(std::string_view template_text) {
  const std::string body = CanonicalBody(template_text);
  std::optional<std::string_view> found;
  // The split vector is a temporary, but the views taken from it point into body, which lasts for
  // the whole function.
  for (const KeyLine& k : keyLines(splitLF(body))) {
    if (found || k.section != "interface" || !hasPrefixFold(k.after, ".pub")) return "";
    found = valueAfterName(k.after.substr(4));
  }
  return found ? std::string(*found) : std::string();
}

}  // namespace quarn::configsig
