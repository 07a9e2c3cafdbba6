#pragma once
// The Home node's end-to-end programs: the three namespaces of harness.sh, the program
// run on the home computer, and the main that runs a program's tests from inside the
// router namespace (where the fakes they start then listen).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace quarn::e2e::nodenet {

struct Net {
  std::string state;                 // the harness's folder
  std::string home, router, client;  // namespace names
};
Net& TheNet();

testkit::CommandResult Harness(const std::vector<std::string>& args);
// argv run on the home computer.
std::vector<std::string> OnHome(const std::vector<std::string>& argv);

// `quarn node <words>` on the home computer in the background, its output in the
// harness's folder as <stem>.out and <stem>.err (`merged`: both in <stem>.out, in the
// order written).
class NodeProcess {
 public:
  explicit NodeProcess(const std::vector<std::string>& words = {"run"},
                       const std::string& stem = "run", bool merged = false);
  bool Started() const { return run_.Started(); }
  void Signal(int sig) const;
  // The exit status, or nullopt when it did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Out() const;
  std::string Err() const;

 private:
  std::string out_, err_;
  testkit::Background run_;
};

// Brings the harness up, runs every test inside the router namespace and takes the
// harness down; 77 when the machine cannot host it.
int Main(int argc, char** argv, const char* name);

}  // namespace quarn::e2e::nodenet
