#pragma once
// A fake machine for the node's tests: a temporary home for its folders, commands that
// answer from a script and are recorded, and a virtual clock. Nothing real is run.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/hooks.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"
#include "node/hooks.hpp"
#include "node/upnp.hpp"

namespace quarn::node::testing {

// Answers per command line ("prog arg ..."), in turn; the last answer repeats. A test may
// script while the node's request threads read.
template <class T>
class Script {
 public:
  void Set(const std::string& line, std::vector<T> answers) {
    std::scoped_lock lock(mu_);
    answers_[line] = {answers.begin(), answers.end()};
  }
  std::optional<T> Next(const std::string& line) {
    std::scoped_lock lock(mu_);
    auto it = answers_.find(line);
    if (it == answers_.end() || it->second.empty()) return std::nullopt;
    T answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<T>> answers_;
};

// What a call printed, and the exit code it gave (0 for a call that gives none).
struct Captured {
  int code;
  std::string out;
  std::string err;
};

template <class F>
Captured capture(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = 0;
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    f();
  } else {
    code = f();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

inline std::string Line(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

class FakeSystem {
 public:
  FakeSystem() = default;

  std::string Root(const std::string& rel) const { return core::JoinPath(home.Root(), rel); }
  // The lines of every command run, in order.
  std::vector<std::string> Commands() const {
    std::scoped_lock lock(mu_);
    return commands;
  }
  // The pass-through commands (the quick tool, systemctl) only.
  std::vector<std::string> Passed() const {
    std::scoped_lock lock(mu_);
    return passed;
  }

  testkit::TempHome home;
  std::vector<std::string> commands;
  std::vector<std::string> passed;
  // Pass-through commands succeed unless scripted.
  Script<Status> run;
  // Unscripted commands fail with "exit status 1".
  Script<Result<std::string>> output;
  Script<CombinedOutput> combined;
  std::set<std::string> tools{"wg", "wg-quick", "ip"};
  // Kernel files by path. The node's interface is there from a successful quick "up"
  // until its "down" or an `ip link delete`; PutInterface makes one outside of them.
  std::map<std::string, std::string> files;
  // A failing quick "up" leaves its interface, as one killed halfway does.
  bool upCutShort = false;
  void PutInterface(bool present = true) {
    std::scoped_lock lock(mu_);
    for (const char* name : {"ifindex", "flags"}) {
      const std::string path = std::string("/sys/class/net/quarnhome/") + name;
      if (present) {
        files[path] = name == std::string("ifindex") ? "7\n" : "0x1091\n";
      } else {
        files.erase(path);
      }
    }
  }
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();

 private:
  // Guards what the node's request threads and the test both touch: the records and the
  // kernel files.
  mutable std::recursive_mutex mu_;
  Hooks& h_ = GetHooks();
  Override<NodePaths> paths_{
      h_.paths, NodePaths{Root("etc/quarn"), Root("run/quarn"), Root("etc/systemd/system")}};
  Override<std::function<Status(const std::vector<std::string>&)>> run_{
      h_.run_cmd, [this](const std::vector<std::string>& argv) -> Status {
        std::scoped_lock lock(mu_);
        commands.push_back(Line(argv));
        passed.push_back(Line(argv));
        Status result;
        if (std::optional<Status> s = run.Next(Line(argv))) result = *s;
        if (argv.size() == 3 && argv[0].ends_with("-quick")) {
          if (argv[1] == "up" && (result || upCutShort)) PutInterface();
          if (argv[1] == "down" && result) PutInterface(false);
        }
        return result;
      }};
  Override<std::function<Result<std::string>(const std::vector<std::string>&,
                                             const std::optional<std::string>&)>>
      output_{h_.run_output,
              [this](const std::vector<std::string>& argv,
                     const std::optional<std::string>&) -> Result<std::string> {
                std::scoped_lock lock(mu_);
                commands.push_back(Line(argv));
                if (auto r = output.Next(Line(argv))) return *r;
                if (Line(argv) == "ip link delete dev quarnhome" &&
                    files.count("/sys/class/net/quarnhome/ifindex") != 0) {
                  PutInterface(false);
                  return std::string();
                }
                return Fail(Error("exit status 1"));
              }};
  Override<std::function<CombinedOutput(const std::vector<std::string>&)>> combined_{
      h_.run_combined, [this](const std::vector<std::string>& argv) {
        std::scoped_lock lock(mu_);
        commands.push_back(Line(argv));
        if (auto r = combined.Next(Line(argv))) return *r;
        return CombinedOutput{"", Error("exit status 1")};
      }};
  Override<std::function<std::string(const std::string&)>> look_{
      h_.look_path, [this](const std::string& name) {
        return tools.count(name) != 0 ? "/usr/bin/" + name : std::string();
      }};
  Override<std::function<Result<std::string>(const std::string&)>> files_{
      h_.read_system_file, [this](const std::string& path) -> Result<std::string> {
        std::scoped_lock lock(mu_);
        auto it = files.find(path);
        if (it == files.end()) return Fail(Error("open " + path + ": no such file"));
        return it->second;
      }};
  Override<std::shared_ptr<core::Clock>> clock_{h_.clock, clock};
  // No router answers, and nothing is sent to look for one.
  Override<std::function<Result<Igd>(const Context&)>> router_{
      h_.discover_router,
      [](const Context&) -> Result<Igd> { return Fail(Error("no UPnP router answered")); }};
};

}  // namespace quarn::node::testing
