#pragma once
// What the benchmarks read of a running process from /proc: its memory, CPU time,
// command line and children.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarn::bench {

// Resident memory in kB (VmRSS), or -1 when the process is gone.
long RssKb(pid_t pid);
// One line of /proc/<pid>/status in kB ("RssAnon", "RssFile"), or -1.
long StatusKb(pid_t pid, const char* key);
// The proportional set size in kB (shared pages divided among their users), or -1.
long PssKb(pid_t pid);
// User plus system CPU time so far, or -1 when the process is gone.
double CpuSeconds(pid_t pid);
std::vector<std::string> CmdLine(pid_t pid);
// Every process below `root` (not itself), parents before children.
std::vector<pid_t> Descendants(pid_t root);
// QUARN_BENCH_IDLE_SECONDS, else 60.
int IdleSeconds();

// Samples one process: memory at each Sample, CPU from its construction to the last.
class Sampler {
 public:
  explicit Sampler(pid_t pid);
  void Sample();
  bool Alive() const { return alive_; }
  double MeanRssMb() const;
  double MaxRssMb() const;
  // CPU time over wall time between the first and the last sample, in percent.
  double CpuPercent() const;
  // At the last sample: anonymous memory (heap, stacks) and mapped files (libraries).
  double AnonMb() const { return anon_ / 1024.0; }
  double FileMb() const { return file_ / 1024.0; }

 private:
  pid_t pid_;
  bool alive_ = true;
  std::chrono::steady_clock::time_point t0_, t1_;
  double cpu0_ = 0, cpu1_ = 0;
  std::vector<long> rss_;
  long anon_ = 0, file_ = 0;
};

}  // namespace quarn::bench
