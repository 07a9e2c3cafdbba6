#pragma once
// Test only: a small model of the machine behind a `System`, so engine tests run with
// no real process, route table or clock.
//
//   FakeMachine fm(home.Root());
//   fm.SetHelper(FakeMachine::Helper::KillSwitch, true);
//   ScopedSystem use(fm.MakeSystem());   // or hand fm.MakeSystem() to the engine
//   ... run the code under test ...
//   EXPECT_EQ(fm.Commands()[0], (Argv{"pkexec", KillSwitchHelperPath(), "on", ...}));
//   EXPECT_TRUE(fm.BlockInForce());
//
// Every command goes through `runCommand`, is recorded as its whole line (program
// first, so "pkexec" and then the words; programs keep the bare names the engine asks
// `systemProgram` for, and awg-quick is missing with `SetEngineOnPath(false)`), its
// standard input is kept (Inputs) and, unless a failure rule says otherwise,
// succeeds and takes its effect on the model. Effects of lines run under "pkexec":
//   awg-quick up <file>    the file's text is kept (SeenConfs) and the interface comes
//                          up; a kill-switch hook line in it first runs the helper's
//                          "on" as the real start does: a missing or failing helper
//                          (a failure rule may name the line, helper path first, no
//                          "pkexec"; it is not recorded) fails the start with status 1
//                          and no interface, unless the line ends in "|| true"
//   awg-quick down <file>  the interface goes
//   nft -f <file>          the file's text is kept (SeenScripts); the removal script
//                          lifts the block, any other becomes the block in force; a
//                          missing file fails with status 1
//   <kill-switch helper> on <pairs> / off
//                          the block for those endpoints (status 2 for bad words) / none
//   <removal helper>       no block
//   <standby helper> on <addrs> / off / rebind
//                          standby addresses set / cleared / one more rebind
//   <tunnel-down helper>   no interface, no Xray unit, no standby
//   <Xray helper> up ... / down
//                          interface and unit up (with the last word "1" the block is
//                          recorded as XrayBlock) / both gone, the block kept; an up
//                          for which the `SetXrayUpFailsAfterBlock` rule holds puts
//                          its block in first and then fails with status 1, bringing
//                          nothing up
// Both blocks are the one table of the real machine: every removal lifts either.
// Any other line succeeds with no effect. `blockTablePresent` answers whether either
// block is in force, or nothing after `SetBlockQueryable(false)`. Time is a core::ManualClock:
// `now` is its monotonic reading and `sleepCtx` advances it at once.
//
// Thread-safe: engine tasks may call the System while the test reads or changes the
// model. The machine must outlive every System made from it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

class FakeMachine {
 public:
  enum class Helper { KillSwitch, KillSwitchOff, Standby, TunnelDown, Xray };

  // `root` holds the machine's files: the runtime folder "<root>/run/quarn" and the
  // marker "<root>/config/quarn/killswitch-active". It must exist.
  explicit FakeMachine(std::string root);
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  System MakeSystem();
  core::ManualClock& Clock() { return clock_; }
  std::string RuntimeDir() const;
  std::string MarkerPath() const;

  // The network: the route key ("" is offline), the outside interface, the ARP text.
  // A new machine is on "eth0@0101A8C0" through "eth0".
  void SetNetwork(std::string route_key, std::string outside_iface);
  void SetArp(std::string arp);
  // "" stands for an unreadable boot id. A new machine has "boot-a".
  void SetBootID(std::string id);
  void SetHelper(Helper h, bool installed);
  void SetEngineOnPath(bool on);
  // Whether the programs the Xray helper runs beside xray are found.
  void SetXrayHelperTools(bool on);
  void SetInterface(bool up);
  void SetCounters(Counters c);
  // Asked, with the machine locked, of each Xray helper up that no failure rule failed.
  void SetXrayUpFailsAfterBlock(std::function<bool()> when);
  void SetBlockQueryable(bool on);

  // Probe answers. Without one set: TCP reach and HTTP answer while the interface is up
  // (the first target answers), DNS answers while it is up (else unknown), Xray DNS
  // answers from the first server while the Xray unit runs.
  void SetTcpReach(std::function<Reach(const Context&, const std::vector<std::string>&)> f);
  void SetHTTPAnswer(std::function<bool(const Context&, const std::vector<std::string>&)> f);
  void SetDNSProbe(std::function<ProbeResult(const Context&, const std::vector<std::string>&,
                                             const std::string&)>
                       f);
  void SetXrayDNSReach(std::function<Reach(const Context&, const std::vector<std::string>&)> f);
  // The default DNS probe without an interface: failed, as the real one's bound socket
  // finds no device, when on; unknown when off (the default).
  void SetProbeFailsWithoutInterface(bool on);
  // The age of the peer's last handshake; without one set, none (as for a user who may
  // not ask).
  void SetHandshakeAge(std::function<std::optional<Duration>()> f);

  // A rule asked of every command line before it runs: an exit status makes the line
  // fail with that status and no effect. Rules are asked in the order added.
  using FailRule = std::function<std::optional<int>(const Argv& line)>;
  void FailWhen(FailRule rule);
  // Fails every line whose words begin with `prefix` with `status` (126: a refused
  // prompt); `nth` > 0 fails only the nth such line (counted from 1).
  void Fail(Argv prefix, int status, int nth = 0);
  void ClearFailures();

  // What happened.
  std::vector<Argv> Commands() const;
  // The standard input of each command, in the order of `Commands`.
  std::vector<std::optional<std::string>> Inputs() const;
  // Lines whose words begin with `prefix`.
  size_t Count(const Argv& prefix) const;
  void ClearCommands();
  bool InterfaceUp() const;
  // The script of the block in force ("" for none); true when one is in force.
  std::string BlockScript() const;
  bool BlockInForce() const;
  bool XrayBlock() const;
  bool XrayUnitActive() const;
  std::vector<std::string> StandbyAddrs() const;
  int Rebinds() const;
  // The targets of the datagrams nudged into the tunnel, in order.
  std::vector<std::string> Nudges() const;
  std::vector<std::string> SeenConfs() const;
  std::vector<std::string> SeenScripts() const;

 private:
  Status run(const std::string& program, const Argv& args, const std::optional<std::string>& input);
  // Applies a privileged line's effect; the exit status. `hook_fails` holds what the
  // failure rules said of a start's hook lines, in their order.
  int applyLocked(const Argv& words, const std::vector<std::optional<int>>& hook_fails);
  int killSwitchLocked(const Argv& args);

  std::string root_;
  core::ManualClock clock_;
  mutable std::mutex mu_;  // guards every field below
  std::string route_key_ = "eth0@0101A8C0";
  std::string outside_iface_ = "eth0";
  std::string arp_;
  std::string boot_id_ = "boot-a";
  bool helpers_[5] = {};
  bool engine_on_path_ = true;
  bool xray_tools_ = true;
  bool iface_ = false;
  Counters counters_;
  std::function<Reach(const Context&, const std::vector<std::string>&)> tcp_reach_;
  std::function<bool(const Context&, const std::vector<std::string>&)> http_answer_;
  std::function<ProbeResult(const Context&, const std::vector<std::string>&, const std::string&)>
      dns_probe_;
  std::function<Reach(const Context&, const std::vector<std::string>&)> xray_dns_;
  bool probe_fails_without_iface_ = false;
  std::function<std::optional<Duration>()> handshake_age_;
  std::vector<std::string> nudges_;
  std::vector<FailRule> fail_rules_;
  std::vector<Argv> commands_;
  std::vector<std::optional<std::string>> inputs_;
  std::string block_;
  bool xray_block_ = false;
  bool xray_unit_ = false;
  std::function<bool()> xray_fails_after_block_;
  bool block_queryable_ = true;
  std::vector<std::string> standby_;
  int rebinds_ = 0;
  std::vector<std::string> seen_confs_;
  std::vector<std::string> seen_scripts_;
};

}  // namespace quarn::vpn
