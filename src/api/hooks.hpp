#pragma once
// What the service client reaches outside itself; swapped in tests with quarn::Override.
#include <functional>
#include <string>

namespace quarn::api {

struct Hooks {
  // The device id sent as "X-Device-Id" on every request ("" sends none); read anew
  // for every request. By default the session's stored id.
  std::function<std::string()> device_id;
  // The AmneziaWG capabilities reported with every configuration request.
  std::function<bool()> supports31;
  std::function<bool()> supports_timing;
};

Hooks& hooks();

}  // namespace quarn::api
