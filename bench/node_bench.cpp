// The Home node at rest: `quarn node run` on the home computer of the node harness,
// paired with the fake service, which answers every heartbeat with 50 client peers.
// Once the tunnel is up it samples the process's resident memory and CPU time for
// QUARN_BENCH_IDLE_SECONDS (60) and prints them beside the aims, with the shared
// libraries it maps and whether any of them is the desktop's toolkit.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bench/procstat.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "e2e/node/node_harness.hpp"
#include "fakes/service/fake_service.hpp"
#include "kit/http.hpp"
#include "kit/kit.hpp"

namespace quarn::bench {
namespace {

using namespace std::chrono_literals;
namespace nodenet = e2e::nodenet;

constexpr const char* kWan = "203.0.113.1";
constexpr int kPeers = 50;
constexpr double kAimRssMb = 15.0;

std::string At(const std::string& rel) { return nodenet::TheNet().state + "/" + rel; }

// The shared libraries mapped into `pid` (from smaps): name → mapped and resident kB.
struct Mapped {
  long size_kb = 0;
  long rss_kb = 0;
};
std::map<std::string, Mapped> mappedLibraries(pid_t pid) {
  std::map<std::string, Mapped> libs;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Mapped* current = nullptr;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode, path;
      words >> perms >> offset >> dev >> inode >> path;
      const size_t slash = path.rfind('/');
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      current = name.find(".so") != std::string::npos ? &libs[name] : nullptr;
      continue;
    }
    long kb = 0;
    if (current != nullptr && (first == "Size:" || first == "Rss:") && (words >> kb)) {
      (first == "Size:" ? current->size_kb : current->rss_kb) += kb;
    }
  }
  return libs;
}

// The desktop's toolkit and display libraries, which the node never calls.
bool isToolkit(const std::string& name) {
  for (const char* part : {"gtk", "gdk", "X11", "xcb", "wayland", "cairo", "pango", "epoxy",
                           "graphene", "harfbuzz", "quarn-desktop"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

// The `quarn node run` process under `root` (the harness's wrapper), or -1.
pid_t nodeUnder(pid_t root) {
  for (pid_t pid : Descendants(root)) {
    std::vector<std::string> argv = CmdLine(pid);
    if (argv.size() == 3 && argv[0] == testkit::QuarnBinary() && argv[1] == "node" &&
        argv[2] == "run") {
      return pid;
    }
  }
  return -1;
}

TEST(NodeBench, IdleWithFiftyPeers) {
  fakes::FakeService svc(kWan);
  testkit::FakeHttpServer echo(kWan);
  echo.Handle("GET", "/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  core::Json config = core::Json::object();
  config["apiBaseUrl"] = svc.BaseUrl();
  config["publicIpEchoUrl"] = echo.BaseUrl() + "/";
  ASSERT_TRUE(core::WriteFileMode(At("quarn.config.json"), config.dump(), 0644));
  svc.AddPairingCode("BENCH-CODE");
  auto paired =
      testkit::RunCommand(nodenet::OnHome({testkit::QuarnBinary(), "node", "pair", "BENCH-CODE",
                                           "--api", svc.BaseUrl(), "Bench"}),
                          60s);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;

  core::Json data = core::Json::object();
  data["status"] = "active";
  data["lanAccessEnabled"] = false;
  data["clientPeers"] = core::Json::array();
  for (int i = 0; i < kPeers; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "%040dAAA=", i + 1);
    data["clientPeers"].push_back({{"publicKey", key},
                                   {"deviceName", "Device " + std::to_string(i + 1)},
                                   {"address", "10.99.77." + std::to_string(i + 2)}});
  }
  svc.SetHeartbeatData("node-1", data);

  nodenet::NodeProcess run({"run"}, "bench-run", true);
  ASSERT_TRUE(run.Started());
  const std::string up = "tunnel up: " + std::to_string(kPeers) + " peer(s)";
  ASSERT_TRUE(testkit::Eventually([&] { return run.Out().find(up) != std::string::npos; }, 60s))
      << run.Out();
  pid_t node = -1;
  ASSERT_TRUE(testkit::Eventually([&] { return (node = nodeUnder(::getpid())) > 0; }, 10s));
  // Start-up work (pairing checks, the first self-check) settles first.
  std::this_thread::sleep_for(5s);

  const int seconds = IdleSeconds();
  Sampler s(node);
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(1s);
    s.Sample();
  }
  ASSERT_TRUE(s.Alive()) << run.Out();
  const double pss = static_cast<double>(PssKb(node)) / 1024.0;
  const double rss = s.MaxRssMb();
  std::printf(
      "node idle over %d s with %d peers: RSS %.1f MB (peak %.1f MB: %.1f MB heap and "
      "stacks, %.1f MB mapped files), CPU %.2f %%\n",
      seconds, kPeers, s.MeanRssMb(), rss, s.AnonMb(), s.FileMb(), s.CpuPercent());
  std::printf("node proportional set size (shared pages divided among their users): %.1f MB\n",
              pss);
  std::printf("ratio node RSS/aim %.0f MB: %.2f\n", kAimRssMb, rss / kAimRssMb);

  const auto libs = mappedLibraries(node);
  long size = 0, resident = 0;
  std::string list, toolkit;
  for (const auto& [name, m] : libs) {
    size += m.size_kb;
    resident += m.rss_kb;
    list += fmt::format(" {} {:.1f}", name, m.rss_kb / 1024.0);
    if (isToolkit(name)) toolkit += " " + name;
  }
  std::printf("node maps %zu shared libraries: %.1f MB mapped, %.1f MB resident\n", libs.size(),
              size / 1024.0, resident / 1024.0);
  std::printf("node libraries (MB resident):%s\n", list.c_str());
  std::printf("node toolkit libraries mapped (GTK, X11, Wayland; MB):%s\n",
              toolkit.empty() ? " none" : toolkit.c_str());
}

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) { return quarn::e2e::nodenet::Main(argc, argv, "node_bench"); }
