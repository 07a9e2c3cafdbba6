#pragma once
// Reading a profile file the user chose.
#include <string>

#include "core/error.hpp"

namespace quarn::configsig {

// The bytes of a regular file of at most 64 KB. Opens without blocking, so a named pipe
// or a device is refused at once ("configsig: <path> is not a regular file"); a larger
// file is the rejection kTooLarge. Never reads more than one byte past the bound.
Result<std::string> ReadFile(const std::string& path);

}  // namespace quarn::configsig
