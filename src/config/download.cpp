/*
 * Picks the download site, with a test-only override that scoped guards swap in and out.
 */
#include "config/download.hpp"

#include <utility>

namespace quarn::config {
namespace {

#ifdef QUARN_TESTING
std::string& overrideBase() {
  static std::string base;
  return base;
}
#endif

}  // namespace

std::string DownloadBaseURL() {
  std::string base(kDownloadBaseURL);
#ifdef QUARN_TESTING
  if (!overrideBase().empty()) base = overrideBase();
#endif
  // back() needs a non-empty string; an empty override was passed over above.
  if (base.back() != '/') base.push_back('/');
  return base;
}

#ifdef QUARN_TESTING
// Saving the previous override lets nested guards unwind in order.
ScopedDownloadBase::ScopedDownloadBase(std::string base) : saved_(std::move(overrideBase())) {
  overrideBase() = std::move(base);
}
ScopedDownloadBase::~ScopedDownloadBase() { overrideBase() = std::move(saved_); }
#endif

}  // namespace quarn::config
