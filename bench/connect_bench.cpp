// How long the engine takes from `ConnectWith` to the first answered probe through the
// tunnel, against plain "wg-quick up" until the first handshake, in one run in the
// namespace harness; then the same with the kill switch on, against "wg-quick up" plus
// one "nft -f" of the same block. Rounds alternate, so load hits every side alike. Prints
// the medians and their ratios. QUARN_BENCH_ROUNDS sets the rounds (5).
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

#include "core/files.hpp"
#include "core/paths.hpp"
#include "e2e/harness.hpp"
#include "killswitch/endpoint.hpp"
#include "killswitch/rules.hpp"
#include "vpn/tunnel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
constexpr auto kLimit = std::chrono::seconds(15);

int rounds() {
  const char* v = std::getenv("QUARN_BENCH_ROUNDS");
  int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 5;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The profile as plain wg-quick takes it: without the AmneziaWG keys and DNS.
std::string plainConf(const std::string& conf) {
  std::istringstream in(conf);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::string key = line.substr(0, line.find('='));
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    static const char* drop[] = {"Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4", "DNS"};
    if (std::find(std::begin(drop), std::end(drop), key) != std::end(drop)) continue;
    out += line + "\n";
  }
  return out;
}

// The engine's connect to its first answered probe; -1 on failure.
double engineConnect(quarn::vpn::Manager& m, const std::string& conf, bool kill_switch) {
  const auto& h = quarn::e2e::Get();
  auto t0 = Clock::now();
  auto up = m.ConnectWith(conf, {h.serverTunnel + ":7070"}, kill_switch);
  if (!up) {
    std::fprintf(stderr, "connect_bench: connect: %s\n", up.error().Text().c_str());
    return -1;
  }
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

// wg-quick up (after one nft -f of `rules` when given) to the first handshake; -1 on
// failure.
double plainConnect(const std::string& file, const std::string& rules) {
  auto t0 = Clock::now();
  if (!rules.empty() && quarn::e2e::Run({"nft", "-f", rules}) != 0) return -1;
  if (quarn::e2e::Run({"wg-quick", "up", file}) != 0) return -1;
  while (!quarn::e2e::SecondsSinceHandshake("quarn") && Clock::now() - t0 < kLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double ms = Ms(Clock::now() - t0).count();
  (void)quarn::e2e::Run({"wg-quick", "down", file});
  return ms;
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
  (void)quarn::core::EnsurePrivateDir(dir);
  std::string file = dir + "/quarn.conf";
  (void)quarn::core::WriteExclusive(file, plainConf(conf), 0600);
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

  const int n = rounds();
  std::vector<double> engine, plain, engineKs, plainKs;
  auto m = quarn::vpn::NewManager(nullptr);
  for (int i = 0; i < n; ++i) {
    double e = engineConnect(*m, conf, false);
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
  double e = median(engine), p = median(plain);
  double ek = median(engineKs), pk = median(plainKs);
  std::printf("engine connect to first answered probe: %.1f ms (median of %d)\n", e, n);
  std::printf("plain wg-quick up to first handshake:   %.1f ms (median of %d)\n", p, n);
  std::printf("ratio engine/plain: %.2f\n", e / p);
  std::printf("engine connect, kill switch on:         %.1f ms (median of %d)\n", ek, n);
  std::printf("plain nft -f + wg-quick up:             %.1f ms (median of %d)\n", pk, n);
  std::printf("ratio engine/plain with kill switch: %.2f\n", ek / pk);
  return 0;
}
