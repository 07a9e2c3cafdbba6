/*
 * Runs commands through the external harness program and lets tests start `quarn node` in the
 * background and read back its output files. Main fills the one shared Net record, first the
 * folder and then the namespace names out of node.env. Commands for the home computer take the
 * folder from that record, so they need Main to have set it first.
 */
#include "e2e/node/node_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quarn::e2e::nodenet {

using namespace std::chrono_literals;

Net& TheNet() {
  static Net net;
  return net;
}

testkit::CommandResult Harness(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUARN_NODE_HARNESS};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::RunCommand(argv, 60s);
}

std::vector<std::string> OnHome(const std::vector<std::string>& argv) {
  std::vector<std::string> all{QUARN_NODE_HARNESS, "node", TheNet().state, "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

namespace {

std::vector<std::string> nodeCommand(const std::vector<std::string>& words) {
  std::vector<std::string> cmd{testkit::QuarnBinary(), "node"};
  cmd.insert(cmd.end(), words.begin(), words.end());
  return OnHome(cmd);
}

}  // namespace

// The member order matters: out_ and err_ are declared before run_, so both paths exist when run_
// starts the command. With `merged`, run_ gets out_ for both streams and err_ is not written by
// this process.
NodeProcess::NodeProcess(const std::vector<std::string>& words, const std::string& stem,
                         bool merged)
    : out_(TheNet().state + "/" + stem + ".out"),
      err_(TheNet().state + "/" + stem + ".err"),
      run_(nodeCommand(words), out_, merged ? out_ : err_) {}

void NodeProcess::Signal(int sig) const { run_.Signal(sig); }

std::optional<int> NodeProcess::Wait(std::chrono::milliseconds limit) { return run_.Wait(limit); }

std::string NodeProcess::Out() const { return core::ReadFileOrEmpty(out_); }
std::string NodeProcess::Err() const { return core::ReadFileOrEmpty(err_); }

int Main(int argc, char** argv, const char* name) {
  constexpr int kSkip = 77;
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  if (!testkit::CanUseNamespaces(&why)) {
    std::printf("%s: skipped: %s\n", name, why.c_str());
    return kSkip;
  }
  // A writable array, because mkdtemp replaces the X's in place; afterwards it holds the real
  // folder name.
  char tmpl[] = "/tmp/quarn-node-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  Net& net = TheNet();
  net.state = tmpl;
  testkit::CommandResult up = Harness({"up", tmpl});
  std::fputs(up.out.c_str(), stdout);
  std::fputs(up.err.c_str(), stderr);
  if (up.exit_code == kSkip) return kSkip;
  // Stays 1 unless the tests run, so a failed `up` or an unreachable namespace cannot pass as
  // success.
  int rc = 1;
  // Back here before the harness goes down: it ends every process left in its namespaces.
  int outside = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (up.exit_code == 0 && outside >= 0) {
    const std::string env = core::ReadFileOrEmpty(net.state + "/node.env");
    for (auto line : core::SplitLines(env)) {
      // The offset is the key's length: "HOME_NS=" has 8 characters, so "HOME_NS=abc" gives "abc".
      if (line.starts_with("HOME_NS=")) net.home = std::string(line.substr(8));
      if (line.starts_with("ROUTER_NS=")) net.router = std::string(line.substr(10));
      if (line.starts_with("CLIENT_NS=")) net.client = std::string(line.substr(10));
    }
    // This process becomes the router: the fakes it starts listen there.
    int fd = ::open(("/run/netns/" + net.router).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread; threads the tests start later inherit the router
    // namespace from it.
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
      rc = RUN_ALL_TESTS();
    } else {
      std::fprintf(stderr, "%s: cannot enter the router namespace %s\n", name, net.router.c_str());
    }
    if (fd >= 0) ::close(fd);
    // Still inside the router namespace here, `down` would end this process too, so it returns
    // first.
    if (::setns(outside, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "%s: cannot leave the router namespace\n", name);
      return 1;
    }
  }
  if (outside >= 0) ::close(outside);
  testkit::CommandResult down = Harness({"down", tmpl});
  std::fputs(down.out.c_str(), stdout);
  std::fputs(down.err.c_str(), stderr);
  // A failed teardown fails the run even when the tests passed.
  if (down.exit_code != 0) rc = 1;
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}

}  // namespace quarn::e2e::nodenet
