/*
 * Builds the text of an nftables script and of a tunnel start line from a list of endpoints. Rules
 * opens with the text of RemoveRules, so a single script clears the old table and defines the new
 * one. Within the chain the first matching accept or drop ends the evaluation, which makes the
 * order of the appended lines part of the meaning. HookLine joins the words from Args behind
 * HookPrefix.
 */
#include "killswitch/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "build_config.hpp"

namespace quarn::killswitch {
namespace {

constexpr const char* kLocal4 = "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16";
constexpr const char* kLocal6 = "fe80::/10, fc00::/7";

}  // namespace

std::string RemoveRules() {
  // Deleting a missing table is an error in nft, so the first line declares it, which changes
  // nothing if it is there.
  return fmt::format("table {0} {1}\ndelete table {0} {1}\n", kTableFamily, kTableName);
}

std::string Rules(const std::vector<Endpoint>& endpoints) {
  std::vector<std::pair<std::string, const Endpoint*>> sorted;
  sorted.reserve(endpoints.size());
  for (const Endpoint& e : endpoints) sorted.emplace_back(e.String(), &e);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string v4;
  std::string v6;
  for (const auto& [text, e] : sorted) {
    std::string& lines = e->Addr.Is4() ? v4 : v6;
    lines += fmt::format("\t\t{} daddr {} {} dport {} accept\n", e->Addr.Is4() ? "ip" : "ip6",
                         e->Addr.String(), e->TCP ? "tcp" : "udp", e->Port);
  }
  std::string s = RemoveRules();
  s += fmt::format("table {} {} {{\n", kTableFamily, kTableName);
  s += "\tchain output {\n";
  s += "\t\ttype filter hook output priority -10; policy drop;\n";
  s += "\t\toifname \"lo\" accept\n";
  s += fmt::format("\t\toifname \"{}\" accept\n", kTunnelInterface);
  s += v4;
  s += v6;
  s += "\t\tudp sport 68 udp dport 67 accept\n";
  s += "\t\tudp sport 546 udp dport 547 accept\n";
  s += "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
       "mld-listener-report, mld2-listener-report } accept\n";
  s += fmt::format("\t\tip daddr {{ {} }} meta l4proto {{ tcp, udp }} th dport 53 drop\n", kLocal4);
  s +=
      fmt::format("\t\tip6 daddr {{ {} }} meta l4proto {{ tcp, udp }} th dport 53 drop\n", kLocal6);
  s += fmt::format("\t\tip daddr {{ {}, 224.0.0.0/4, 255.255.255.255 }} accept\n", kLocal4);
  s += fmt::format("\t\tip6 daddr {{ {}, ff00::/8 }} accept\n", kLocal6);
  // A load over a block in force hooks the new chain before its drop policy takes hold,
  // and unhooks the old one in between: for that moment only a rule drops the rest.
  s += "\t\tdrop\n";
  s += "\t}\n}\n";
  return s;
}

std::string HookPrefix() { return fmt::format("PreUp = {}/quarn-killswitch ", build::kLibexecDir); }

std::string HookLine(const std::vector<Endpoint>& endpoints) {
  std::string line = HookPrefix();
  std::vector<std::string> words = Args(endpoints);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += words[i];
  }
  return line;
}

}  // namespace quarn::killswitch
