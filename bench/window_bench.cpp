// The main window against a bare gtkmm window of the same size, both started the same
// way under one Xvfb and session bus: process start to first frame (median of
// QUARN_BENCH_ROUNDS, 5, alternating), then both at rest side by side for
// QUARN_BENCH_IDLE_SECONDS (60) shown and as long hidden, the main window connected to
// the fake engine. Prints each figure and the ratio of ours to the bare window's.
//   window_bench                 runs itself under run-xvfb.sh as the driver
//   window_bench --driver        spawns and measures the two children
//   window_bench --app [--quit-after-frame]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/firstframe.hpp"
#include "bench/procstat.hpp"
#include "bench/stats.hpp"
#include "config/service_config.hpp"
#include "gui/harness.hpp"
#include "session/store.hpp"
#include "ui/base/idle.hpp"
#include "ui/window/connect.hpp"

extern char** environ;

namespace quarn::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The window tests' sandbox: a temporary home, the fake machine and service, the fake
// engine. One imported profile, connected.
class AppChild : public testkit::GuiTest {
 public:
  void TestBody() override {}
  int Run(bool quit) {
    ui::MarkGtkThread();
    SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
    auto sess = std::make_shared<session::Store>(session::Open());
    ui::ConnectWindow& w = ui::Launch(App(), config::Config{}, sess);
    Engines().back()->FireState(vpn::Connected);
    TellFirstFrame(w, quit);
    RunUntilTerm(w);
    return 0;
  }
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buf;
};

Child spawn(const std::vector<std::string>& argv) {
  Child c;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// The next line the child prints, or nullopt within `limit`.
std::optional<std::string> readLine(Child& c, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (size_t nl = c.buf.find('\n'); nl != std::string::npos) {
      std::string line = c.buf.substr(0, nl);
      c.buf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    ssize_t n = ::read(c.out, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    c.buf.append(chunk, static_cast<size_t>(n));
  }
}

void end(Child& c) {
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    int status = 0;
    auto until = Clock::now() + 10s;
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  if (c.out >= 0) ::close(c.out);
  c = Child{};
}

struct Frame {
  double ms;  // from just before the spawn
  int width, height;
};

// Waits for the child's first-frame line.
std::optional<Frame> firstFrame(Child& c, Clock::time_point t0) {
  auto line = readLine(c, 30s);
  long long ns = 0;
  int w = 0, h = 0;
  if (!line || std::sscanf(line->c_str(), "frame %lld %d %d", &ns, &w, &h) != 3) {
    return std::nullopt;
  }
  double ms =
      (static_cast<double>(ns) -
       static_cast<double>(
           std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count())) /
      1e6;
  return Frame{ms, w, h};
}

struct Idle {
  Sampler app, bare;
};

void sampleBoth(Idle& s, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(1s);
    s.app.Sample();
    s.bare.Sample();
  }
}

void printIdle(const char* what, const Idle& s, int seconds) {
  std::printf("window idle %s over %d s: RSS %.1f MB against %.1f MB bare, ratio %.2f\n", what,
              seconds, s.app.MeanRssMb(), s.bare.MeanRssMb(),
              s.app.MeanRssMb() / s.bare.MeanRssMb());
  std::printf("window idle %s over %d s: CPU %.2f %% against %.2f %% bare\n", what, seconds,
              s.app.CpuPercent(), s.bare.CpuPercent());
  std::printf(
      "window idle %s: heap and stacks %.1f MB against %.1f MB bare, mapped files "
      "%.1f MB against %.1f MB\n",
      what, s.app.AnonMb(), s.bare.AnonMb(), s.app.FileMb(), s.bare.FileMb());
}

int driver() {
  const std::string self = selfPath();
  const std::string bare = self.substr(0, self.rfind('/') + 1) + "bare_window";
  const int n = Rounds();
  std::vector<double> appMs, bareMs;
  int width = 0, height = 0, bareWidth = 0, bareHeight = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    Child a = spawn({self, "--app", "--quit-after-frame"});
    auto fa = firstFrame(a, t0);
    end(a);
    if (!fa) {
      std::fprintf(stderr, "window_bench: the main window showed no frame\n");
      return 1;
    }
    width = fa->width;
    height = fa->height;
    t0 = Clock::now();
    Child b = spawn({bare, std::to_string(width), std::to_string(height), "--quit-after-frame"});
    auto fb = firstFrame(b, t0);
    end(b);
    if (!fb) {
      std::fprintf(stderr, "window_bench: the bare window showed no frame\n");
      return 1;
    }
    appMs.push_back(fa->ms);
    bareMs.push_back(fb->ms);
    bareWidth = fb->width;
    bareHeight = fb->height;
  }
  double am = Median(appMs), bm = Median(bareMs);
  std::printf(
      "window start to first frame (%dx%d, bare %dx%d): %.0f ms against %.0f ms bare "
      "(median of %d), ratio %.2f\n",
      width, height, bareWidth, bareHeight, am, bm, n, am / bm);
  std::fflush(stdout);

  // Both at rest side by side, so load on the machine falls on each alike.
  auto t0 = Clock::now();
  Child a = spawn({self, "--app"});
  Child b = spawn({bare, std::to_string(width), std::to_string(height)});
  if (!firstFrame(a, t0) || !firstFrame(b, t0)) {
    std::fprintf(stderr, "window_bench: no first frame for the idle run\n");
    end(a);
    end(b);
    return 1;
  }
  std::this_thread::sleep_for(5s);
  const int seconds = IdleSeconds();
  Idle shown{Sampler(a.pid), Sampler(b.pid)};
  sampleBoth(shown, seconds);
  ::kill(a.pid, SIGUSR1);
  ::kill(b.pid, SIGUSR1);
  bool hid = readLine(a, 10s) == "hidden" && readLine(b, 10s) == "hidden";
  std::this_thread::sleep_for(2s);
  Idle hidden{Sampler(a.pid), Sampler(b.pid)};
  sampleBoth(hidden, seconds);
  bool alive = shown.app.Alive() && shown.bare.Alive() && hidden.app.Alive() && hidden.bare.Alive();
  end(a);
  end(b);
  if (!hid || !alive) {
    std::fprintf(stderr, "window_bench: a window did not hide or ended early\n");
    return 1;
  }
  printIdle("shown", shown, seconds);
  printIdle("hidden", hidden, seconds);
  return 0;
}

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto has = [&](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  if (has("--app")) {
    quarn::bench::AppChild child;
    return child.Run(has("--quit-after-frame"));
  }
  if (has("--driver")) return quarn::bench::driver();
  // The window tests' display settings, then a private X server and bus of its own.
  for (const char* kv : {"GSK_RENDERER=cairo", "GDK_BACKEND=x11", "GTK_A11Y=none", "NO_AT_BRIDGE=1",
                         "GNOTIFICATION_BACKEND=freedesktop", "NO_PROXY=*", "no_proxy=*"}) {
    ::putenv(const_cast<char*>(kv));
  }
  const std::string self = quarn::bench::selfPath();
  const char* xvfb = QUARN_GUI_XVFB;
  ::execl(xvfb, xvfb, self.c_str(), "--driver", static_cast<char*>(nullptr));
  std::perror("window_bench: run-xvfb.sh");
  return 1;
}
