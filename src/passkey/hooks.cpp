#include "passkey/hooks.hpp"

#include <thread>

#include "core/context.hpp"
#include "core/process.hpp"

namespace quarn::passkey {

namespace {

Status xdgOpen(const std::string& url) {
  const std::string prog = core::LookPath("xdg-open");
  if (prog.empty())
    return Fail(Error("passkey: xdg-open: executable file not found", core::kNotExecutable));
  try {
    std::thread([prog, url] {
      core::RunOptions opts;
      opts.capture = false;
      (void)core::RunAny(Context::Background(), {prog, url}, opts);
    }).detach();
  } catch (const std::system_error& e) {
    return Failf("passkey: xdg-open: {}", e.what());
  }
  return {};
}

}  // namespace

Hooks& hooks() {
  static Hooks h{.open_browser = xdgOpen};
  return h;
}

Status OpenPage(const std::string& url) { return hooks().open_browser(url); }

}  // namespace quarn::passkey
