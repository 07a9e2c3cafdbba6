/*
 * Rewrites an activation card line by line so that AllowedIPs settings under [Peer] name the
 * portal host alone. The portal is resolved first, and a card that does not declare one yields
 * nothing. After that, the section last seen decides whether a line is kept, dropped or replaced.
 */
#include "tunnels/cardtunnel.hpp"

#include <vector>

#include "core/text.hpp"
#include "gateway/discovery.hpp"

namespace quarn::tunnels {
namespace {

bool droppedComment(std::string_view t) {
  for (std::string_view prefix : {"# quarn-routing:", "# quarn-killswitch:", "# quarn-dns-servers:",
                                  "# quarn-dns-domains:"}) {
    if (core::HasPrefix(t, prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ActivationTunnel(std::string_view card_text) {
  std::optional<gateway::Portal> portal = gateway::ResolvePortal(card_text);
  if (!portal || !portal->Declared) return std::nullopt;
  const std::string allowed = "AllowedIPs = " + portal->Host + "/32";

  std::string out;
  out.reserve(card_text.size() + 1);
  std::string section;
  bool first = true;
  for (std::string_view line : core::SplitLines(card_text)) {
    std::string_view t = core::TrimSpace(line);
    if (core::HasPrefix(t, "[")) section = core::UnicodeLower(t);
    // Without "=" the key is the whole line, and setting stays false, so such a line is never
    // taken for a DNS or AllowedIPs entry.
    size_t eq = t.find('=');
    std::string key = core::UnicodeLower(core::TrimSpace(t.substr(0, eq)));
    bool setting = eq != std::string_view::npos && !core::HasPrefix(t, "#");

    std::string_view kept = line;
    if (droppedComment(t)) continue;
    if (section == "[interface]" && key == "dns" && setting) continue;
    if (section == "[peer]" && key == "allowedips" && setting) kept = allowed;

    // The separator goes before a line, so dropped lines leave no gap.
    if (!first) out.push_back('\n');
    first = false;
    out.append(kept);
  }
  out.push_back('\n');
  return out;
}

}  // namespace quarn::tunnels
