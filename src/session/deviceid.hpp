#pragma once
// The device id every service request carries: 32 lower-case hex digits, kept in
// "device-id" beside the session file. Any thread; may block on the file system.
#include <string>

namespace quarn::session {

// The session file's folder joined with "device-id".
std::string DeviceIDPath();
// The stored id, else a new one that is stored. Calls that race for the first id all get
// the one that was stored; one that cannot be stored (a refused file in TMPDIR, a failed
// write) is kept in memory and returned for the rest of the process. Never fails; "" only
// when the random source fails.
std::string DeviceID();

}  // namespace quarn::session
