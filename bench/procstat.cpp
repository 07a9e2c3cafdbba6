/*
 * Measures processes through the text files the kernel keeps under /proc. Small readers each open
 * one file, pick out a value and return it, mostly with -1 when the file or field is missing, and
 * Sampler builds on them. Its constructor takes the starting CPU time and clock, each Sample adds
 * a resident size and moves the end marks forward, and the mean, peak and CPU figures are worked
 * out from those only when asked for.
 */
#include "bench/procstat.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>

namespace quarn::bench {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parent's pid from /proc/<pid>/stat, or -1.
pid_t parentOf(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or ')', so the fields are counted from the last
  // ')'. For "42 (a) b) S 7" the rest is "S 7" and the parent is 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

}  // namespace

long StatusKb(pid_t pid, const char* key) {
  const std::string prefix = std::string(key) + ":";
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // atol skips the blanks after the colon and stops at the unit, so "VmRSS:   15360 kB" gives
    // 15360.
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

long RssKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }

long PssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: at 100 ticks a second, 200 + 50 ticks make 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<std::string> CmdLine(pid_t pid) {
  std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  size_t start = 0;
  // Arguments are separated by NUL bytes, so empty ones are kept, and an unreadable or empty file
  // gives an empty list.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      all.emplace_back(static_cast<pid_t>(pid), parentOf(static_cast<pid_t>(pid)));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  // `out` grows while it is walked, which is why this uses an index: push_back may move the
  // elements. With 11 under 10 and 12 under 11, root 10 gives 10, 11, 12, and the root is then
  // dropped.
  for (size_t i = 0; i < out.size(); ++i) {
    for (auto [pid, parent] : all) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}

int IdleSeconds() {
  const char* v = std::getenv("QUARN_BENCH_IDLE_SECONDS");
  int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? n : 60;
}

Sampler::Sampler(pid_t pid) : pid_(pid) {
  t0_ = t1_ = std::chrono::steady_clock::now();
  cpu0_ = cpu1_ = CpuSeconds(pid);
  alive_ = cpu0_ >= 0;
}

void Sampler::Sample() {
  long rss = RssKb(pid_);
  double cpu = CpuSeconds(pid_);
  // A failed reading keeps the earlier figures and end marks, and alive_ stays false from then on.
  if (rss < 0 || cpu < 0) {
    alive_ = false;
    return;
  }
  rss_.push_back(rss);
  anon_ = StatusKb(pid_, "RssAnon");
  file_ = StatusKb(pid_, "RssFile");
  cpu1_ = cpu;
  t1_ = std::chrono::steady_clock::now();
}

double Sampler::MeanRssMb() const {
  if (rss_.empty()) return 0;
  return static_cast<double>(std::accumulate(rss_.begin(), rss_.end(), 0L)) /
         static_cast<double>(rss_.size()) / 1024.0;
}

double Sampler::MaxRssMb() const {
  if (rss_.empty()) return 0;
  return static_cast<double>(*std::max_element(rss_.begin(), rss_.end())) / 1024.0;
}

double Sampler::CpuPercent() const {
  double wall = std::chrono::duration<double>(t1_ - t0_).count();
  // Before the first sample both clock marks are equal, so this gives 0. 0.6 s of CPU over 60 s
  // gives 1 %.
  return wall > 0 ? 100.0 * (cpu1_ - cpu0_) / wall : 0;
}

}  // namespace quarn::bench
