/*
 * Binds the probe's hooks to the real file and process calls, turning failures into nullopt, so
 * the reason for one is lost here.
 */
#include "awgcap/hooks.hpp"

#include "core/context.hpp"
#include "core/files.hpp"
#include "core/process.hpp"

namespace quarn::awgcap {

namespace {

std::optional<std::string> ReadReal(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> RunReal(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit) {
  core::RunOptions opts;
  opts.capture = true;
  opts.timeout = limit;
  auto r = core::Run(Context::Background(), argv, opts);
  if (!r) return std::nullopt;
  return std::move(r->out);
}

}  // namespace

Hooks& hooks() {
  // Built on the first call and shared afterwards; the remaining fields keep their defaults from
  // the header.
  static Hooks h{core::LookPath, ReadReal, RunReal};
  return h;
}

}  // namespace quarn::awgcap
