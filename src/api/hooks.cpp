/*
 * Holds the one shared Hooks object, built with its defaults on first use.
 */
#include "api/hooks.hpp"

#include "awgcap/awgcap.hpp"
#include "session/deviceid.hpp"

namespace quarn::api {

Hooks& hooks() {
  static Hooks h{session::DeviceID, awgcap::Supports31, awgcap::SupportsTiming};
  return h;
}

}  // namespace quarn::api
