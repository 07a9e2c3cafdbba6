// How long the engine takes from `ConnectWith` to the first answered probe through the
// tunnel, against plain "wg-quick up" until the first handshake, in one run in the
// namespace harness. Prints the medians and their ratio.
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
#include "vpn/tunnel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
constexpr int kRounds = 5;
constexpr auto kLimit = std::chrono::seconds(15);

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

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = quarn::e2e::Enter(argc, argv)) return *rc;
  std::string why;
  if (!quarn::e2e::Inside(&why)) {
    std::printf("connect_bench: skipped: %s\n", why.c_str());
    return quarn::e2e::kSkipStatus;
  }
  const auto& h = quarn::e2e::Get();
  std::string conf = quarn::e2e::ClientConf();
  char tmpl[] = "/tmp/quarn-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go", 1);

  std::vector<double> engine;
  std::vector<double> plain;
  auto m = quarn::vpn::NewManager(nullptr);
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto up = m->ConnectWith(conf, {h.serverTunnel + ":7070"}, false);
    if (!up) {
      std::fprintf(stderr, "connect_bench: connect: %s\n", up.error().Text().c_str());
      return 1;
    }
    bool answered = false;
    while (!answered && Clock::now() - t0 < kLimit) {
      answered =
          quarn::e2e::AskVersionBind(h.serverTunnel, std::chrono::milliseconds(100)).has_value();
    }
    if (!answered) {
      std::fprintf(stderr, "connect_bench: no answer through the tunnel\n");
      return 1;
    }
    engine.push_back(Ms(Clock::now() - t0).count());
    (void)m->Disconnect();

    std::string dir = root + "/plain";
    (void)quarn::core::EnsurePrivateDir(dir);
    std::string file = dir + "/quarn.conf";
    (void)quarn::core::WriteExclusive(file, plainConf(conf), 0600);
    t0 = Clock::now();
    if (quarn::e2e::Run({"wg-quick", "up", file}) != 0) return 1;
    while (!quarn::e2e::SecondsSinceHandshake("quarn") && Clock::now() - t0 < kLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    plain.push_back(Ms(Clock::now() - t0).count());
    (void)quarn::e2e::Run({"wg-quick", "down", file});
  }
  double e = median(engine);
  double p = median(plain);
  std::printf("engine connect to first answered probe: %.1f ms (median of %d)\n", e, kRounds);
  std::printf("plain wg-quick up to first handshake:   %.1f ms (median of %d)\n", p, kRounds);
  std::printf("ratio engine/plain: %.2f\n", e / p);
  return 0;
}
