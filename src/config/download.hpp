#pragma once
// Where the download site lives. It is the same in every service environment.
#include <string>
#include <string_view>

namespace quarn::config {

// The built-in download site: HTTPS, path "/".
inline constexpr std::string_view kDownloadBaseURL = "https://download.quarn.app/";

// The download site in use, ending in "/" (in test builds the override's, when set).
std::string DownloadBaseURL();

#ifdef QUARN_TESTING
// Points the download site elsewhere (a loopback fake) for the guard's lifetime. Set it
// only while no task reads it.
class ScopedDownloadBase {
 public:
  explicit ScopedDownloadBase(std::string base);
  ~ScopedDownloadBase();
  ScopedDownloadBase(const ScopedDownloadBase&) = delete;
  ScopedDownloadBase& operator=(const ScopedDownloadBase&) = delete;

 private:
  std::string saved_;
};
#endif

}  // namespace quarn::config
