// How long the engine takes from `ConnectWith` to the first answered probe through the
// tunnel, against plain "wg-quick up" until the first handshake, in one run in the
// namespace harness; then the same with the kill switch on, against "wg-quick up" plus
// one "nft -f" of the same block. Rounds alternate, so load hits every side alike. Prints
// the medians and their ratios, and what each layer under the engine adds (the harness's
// stand-ins for pkexec and awg-quick among them). QUARN_BENCH_ROUNDS sets the rounds (5).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "e2e/harness.hpp"
#include "killswitch/endpoint.hpp"
#include "killswitch/rules.hpp"
#include "vpn/tunnel.hpp"

namespace {

using quarn::bench::Median;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
constexpr auto kLimit = std::chrono::seconds(15);

// The profile as plain wg-quick takes it: without the AmneziaWG keys, and without DNS
// unless `dns`.
std::string plainConf(const std::string& conf, bool dns = false) {
  std::istringstream in(conf);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::string key = line.substr(0, line.find('='));
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    static const char* drop[] = {"Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4"};
    if (std::find(std::begin(drop), std::end(drop), key) != std::end(drop)) continue;
    if (key == "DNS" && !dns) continue;
    out += line + "\n";
  }
  return out;
}

// A private folder of its own with `name` holding `text`; the file's path.
std::string confIn(const std::string& dir, const std::string& text) {
  (void)quarn::core::EnsurePrivateDir(dir);
  std::string file = dir + "/quarn.conf";
  (void)quarn::core::WriteExclusive(file, text, 0600);
  return file;
}

// The engine's connect to its first answered probe; -1 on failure. `returned` gets the
// time `ConnectWith` took.
double engineConnect(quarn::vpn::Manager& m, const std::string& conf, bool kill_switch,
                     std::vector<double>* returned = nullptr) {
  const auto& h = quarn::e2e::Get();
  auto t0 = Clock::now();
  auto up = m.ConnectWith(conf, {h.serverTunnel + ":7070"}, kill_switch);
  if (!up) {
    std::fprintf(stderr, "connect_bench: connect: %s\n", up.error().Text().c_str());
    return -1;
  }
  if (returned != nullptr) returned->push_back(Ms(Clock::now() - t0).count());
  bool answered = false;
  while (!answered && Clock::now() - t0 < kLimit) {
    answered =
        quarn::e2e::AskVersionBind(h.serverTunnel, std::chrono::milliseconds(100)).has_value();
  }
  double ms = Ms(Clock::now() - t0).count();
  (void)m.Disconnect();
  if (!answered) {
    std::fprintf(stderr, "connect_bench: no answer through the tunnel\n");
    return -1;
  }
  return ms;
}

// `up` (after one nft -f of `rules` when given) to the first handshake, then `down`; -1
// on failure.
double upToHandshake(const std::vector<std::string>& up, const std::vector<std::string>& down,
                     const std::string& rules = "") {
  auto t0 = Clock::now();
  if (!rules.empty() && quarn::e2e::Run({"nft", "-f", rules}) != 0) return -1;
  if (quarn::e2e::Run(up) != 0) return -1;
  while (!quarn::e2e::SecondsSinceHandshake("quarn") && Clock::now() - t0 < kLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double ms = Ms(Clock::now() - t0).count();
  (void)quarn::e2e::Run(down);
  return ms;
}

double plainConnect(const std::string& file, const std::string& rules) {
  return upToHandshake({"wg-quick", "up", file}, {"wg-quick", "down", file}, rules);
}

// The engine's start, one layer at a time, each to the first handshake: wg-quick with the
// profile's DNS line, then the awg-quick stand-in, then that under the pkexec stand-in.
struct Steps {
  std::vector<double> dns, awg, pkexec, returned;
};

bool traceSteps(Steps& st, const std::string& withDns, const std::string& full) {
  double dns = upToHandshake({"wg-quick", "up", withDns}, {"wg-quick", "down", withDns});
  double awg = upToHandshake({"awg-quick", "up", full}, {"awg-quick", "down", full});
  double pk = upToHandshake({"pkexec", "awg-quick", "up", full}, {"awg-quick", "down", full});
  if (dns < 0 || awg < 0 || pk < 0) return false;
  st.dns.push_back(dns);
  st.awg.push_back(awg);
  st.pkexec.push_back(pk);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUARN_E2E_LIBEXEC
  // The kill switch's helpers, shown at their installed path inside the harness.
  ::setenv("HARNESS_LIBEXEC", QUARN_E2E_LIBEXEC, 1);
#endif
  if (auto rc = quarn::e2e::Enter(argc, argv)) return *rc;
  std::string why;
  if (!quarn::e2e::Inside(&why)) {
    std::printf("connect_bench: skipped: %s\n", why.c_str());
    return quarn::e2e::kSkipStatus;
  }
  std::string conf = quarn::e2e::ClientConf();
  char tmpl[] = "/tmp/quarn-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go", 1);

  std::string dir = root + "/plain";
  std::string file = confIn(dir, plainConf(conf));
  std::string withDns = confIn(root + "/dns", plainConf(conf, true));
  std::string full = confIn(root + "/full", conf);
  // The engine's own block for this profile, for plain nft.
  auto endpoints = quarn::killswitch::ResolveEndpoints(quarn::Context::Background(), conf);
  if (!endpoints) {
    std::fprintf(stderr, "connect_bench: endpoints: %s\n", endpoints.error().Text().c_str());
    return 1;
  }
  std::string block = dir + "/block.nft";
  std::string unblock = dir + "/unblock.nft";
  (void)quarn::core::WriteExclusive(block, quarn::killswitch::Rules(*endpoints), 0600);
  (void)quarn::core::WriteExclusive(unblock, quarn::killswitch::RemoveRules(), 0600);

  const int n = quarn::bench::Rounds();
  std::vector<double> engine, plain, engineKs, plainKs;
  Steps steps;
  auto m = quarn::vpn::NewManager(nullptr);
  for (int i = 0; i < n; ++i) {
    if (!traceSteps(steps, withDns, full)) return 1;
    double e = engineConnect(*m, conf, false, &steps.returned);
    double p = plainConnect(file, "");
    double ek = engineConnect(*m, conf, true);
    double pk = plainConnect(file, block);
    (void)quarn::e2e::Run({"nft", "-f", unblock});
    if (e < 0 || p < 0 || ek < 0 || pk < 0) return 1;
    engine.push_back(e);
    plain.push_back(p);
    engineKs.push_back(ek);
    plainKs.push_back(pk);
  }
  double e = Median(engine), p = Median(plain);
  double ek = Median(engineKs), pk = Median(plainKs);
  std::printf("engine connect to first answered probe: %.1f ms (median of %d)\n", e, n);
  std::printf("plain wg-quick up to first handshake:   %.1f ms (median of %d)\n", p, n);
  std::printf("ratio engine/plain: %.2f\n", e / p);
  std::printf("engine connect, kill switch on:         %.1f ms (median of %d)\n", ek, n);
  std::printf("plain nft -f + wg-quick up:             %.1f ms (median of %d)\n", pk, n);
  std::printf("ratio engine/plain with kill switch: %.2f\n", ek / pk);
  // Each layer's cost is the step up from the one below it.
  double dns = Median(steps.dns), awg = Median(steps.awg), pkexec = Median(steps.pkexec);
  std::printf("steps of the engine's connect, to the first handshake (medians):\n");
  std::printf("  plain wg-quick up:                      %.1f ms\n", p);
  std::printf("  + the profile's DNS line (resolvconf):  %+.1f ms\n", dns - p);
  std::printf("  + the awg-quick stand-in (bash, grep):  %+.1f ms\n", awg - dns);
  std::printf("  + the pkexec stand-in (bash, getent):   %+.1f ms\n", pkexec - awg);
  std::printf("  + the engine itself, to a probe answer: %+.1f ms\n", e - pkexec);
  std::printf("  (ConnectWith returned after %.1f ms, the interface up)\n", Median(steps.returned));
  std::printf("ratio engine/the same commands by hand (pkexec awg-quick up): %.2f\n", e / pkexec);
  std::printf(
      "the kill switch adds %.1f ms to the engine's connect; one nft -f adds %.1f ms to "
      "wg-quick up\n",
      ek - e, pk - p);
  return 0;
}
