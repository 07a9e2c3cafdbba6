#pragma once
// Shared pieces of the privileged helpers. They run as root with words chosen by the
// user, so every word is checked before anything runs, nothing goes through a shell,
// and the tools come only from the system's own folders.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace quarn::helpers {

// Exit statuses: done, failed, refused words.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadArgs = 2;

inline constexpr size_t kMaxAddresses = 16;

// Standby rules sit before the tunnel's own policy rules: the listed addresses keep
// the tunnel's table, everything else takes the main table.
inline constexpr const char* kStandbyToTunnel = "10100";
inline constexpr const char* kStandbyMain = "10101";

// Replaces the environment with a fixed system PATH and the C locale.
void ResetEnvironment();

// The address when `word` is an IP literal in its one canonical text (no zone, not the
// unspecified address).
std::optional<core::IpAddr> CanonicalAddress(std::string_view word);

// Runs the tool (found on the fixed PATH) with `input` on stdin; its output goes to
// ours. An error for a failed start or a non-zero exit.
Status Tool(const std::vector<std::string>& argv, const std::optional<std::string>& input = {});
// The same, with stdout captured.
Result<std::string> ToolOutput(const std::vector<std::string>& argv);

// Runs the tool and ignores the outcome: a step that may have nothing to remove.
void Quietly(const std::vector<std::string>& argv);

// The steps a change has done, undone in reverse when a later one fails.
class Undo {
 public:
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      steps_.back()();
      steps_.pop_back();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Loads an nftables script as one transaction ("nft -f -").
Status LoadNft(const std::string& script);

// Prints "<helper>: <text>" to stderr.
void Complain(std::string_view helper, std::string_view text);

// The tunnel interface name and the tool that drives it ("awg", else "wg").
inline constexpr const char* kTunnelIface = "quarn";
std::string TunnelTool();
bool TunnelExists();

// The Xray helper's transient unit and the configuration it writes (it holds the
// profile's user id, so every way down removes it).
inline constexpr const char* kXrayUnit = "quarn-xray";
inline constexpr const char* kXrayConfig = "/run/quarn-xray/config.json";
// The unit runs; systemctl is given a few seconds, a hung one counts as not running.
bool XrayUnitActive();
// The Xray road's full tunnel, in the form wg-quick gives a tunnel of all traffic: Xray's
// own connection to the server carries the socket mark and keeps the main table; every
// other packet takes the tunnel's table, whose default route is the interface. The rule
// before it keeps the main table's routes narrower than a default (the local network),
// so a new network needs no new host route for the server. The priorities sit after the
// standby rules. The table (and the mark, the same number) is the first from
// `kXrayFirstTable` that nothing else uses.
inline constexpr unsigned kXrayFirstTable = 51870;
inline constexpr unsigned kXrayRuleMain = 10110;
inline constexpr unsigned kXrayRuleTunnel = 10111;
// The conntrack marks that let the replies of the marked connection pass a strict
// reverse-path filter, and the drop of packets for the tunnel's address from elsewhere.
inline constexpr const char* kXrayNftTable = "quarn_xray";
// Recorded when the start turned src_valid_mark on, so the way down turns it off again.
inline constexpr const char* kXraySrcValidMarkFlag = "/run/quarn-xray/src-valid-mark";
inline constexpr const char* kSrcValidMark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
// Whether the kernel has IPv6 at all (the -6 steps are left out without it).
bool HaveIPv6();
// A table from `first` on (at most 1000 further) with no route in either family, named
// by no rule as its table or its mark; none when all are taken.
std::optional<unsigned> FreeTable(unsigned first);
// Takes away the Xray road's rules (only those of its own form at its priorities) with
// the routes it put in their table, its nft table and the src_valid_mark it turned on;
// each step may have nothing to remove.
void RemoveXrayRoutes();
// Its two halves: the rules with their routes, then the nft table and src_valid_mark.
void RemoveXrayRules();
void RemoveXrayConnmark();

// A tunnel of all IPv4 that carries no IPv6 refuses IPv6 instead of letting it out
// beside the tunnel, in the same form: an unreachable default in the tunnel's table,
// skipped by the tunnel's own marked packets, after the main table's narrower routes.
inline constexpr unsigned kRefuse6Main = 10120;
inline constexpr unsigned kRefuse6Tunnel = 10121;
// Puts the refusal in for the tunnel's table; a failure takes back what it did.
Status RefuseIPv6(unsigned table);
// Takes away every refusal of that form; never fails.
void ReleaseIPv6();

// One policy rule as `ip -j rule show` gives it; `plain` when it selects by nothing but
// its mark (and the inversion), so that it can be one of ours.
struct PolicyRule {
  unsigned priority = 0;
  bool invert = false;
  std::optional<unsigned> mark;
  std::string table;
  std::optional<int> suppressPrefix;
  bool plain = true;
};
// The rules of one family ("-4" or "-6"); empty when they cannot be read.
std::vector<PolicyRule> PolicyRules(const char* family);
// Reads `ip -j rule show` output.
std::vector<PolicyRule> ParsePolicyRules(std::string_view json);

// The routing table of the tunnel's policy rules (its firewall mark); none when unset.
std::optional<unsigned> TunnelTable();
// Removes the standby rules (both families); never fails.
void RemoveStandbyRules();

// The name the tunnel start registers the profile's DNS servers under with resolvconf,
// given the text of resolvconf's interface-order file: the interface name, led by the
// first "<name>*" entry of that file and a dot ("tun.quarn") when there is one.
std::string ResolvconfName(std::string_view interface_order);
inline constexpr const char* kInterfaceOrder = "/etc/resolvconf/interface-order";

}  // namespace quarn::helpers
