#pragma once
// What the passkey ceremony reaches outside itself; swapped in tests with quarn::Override.
#include <functional>
#include <string>

#include "core/error.hpp"

namespace quarn::passkey {

struct Hooks {
  // Opens a page in the system browser without waiting for it: "xdg-open" with the URL
  // as its one argument (no shell), reaped on a background task. Gives the start error.
  std::function<Status(const std::string& url)> open_browser;
};

Hooks& hooks();

// The browser opener every flow of the screens uses; calls hooks().open_browser.
Status OpenPage(const std::string& url);

}  // namespace quarn::passkey
