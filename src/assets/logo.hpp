#pragma once
// The program's own images, built into it, and the logo's copy in the user cache folder
// for widgets and notifications that take an image file.
#include <cstddef>
#include <span>
#include <string>

#include "core/error.hpp"

namespace quarn::assets {

// The full logo (PNG, 256 x 256).
std::span<const std::byte> LogoFull();
// The tray icon (PNG, 64 x 72): the connected one carries a green dot.
std::span<const std::byte> TrayIcon(bool connected);

// Makes sure "logo_full.png" in the "quarn" folder of the user cache directory (else of
// TMPDIR, else /tmp) holds the built-in logo and returns its path. The file is written
// when it is missing or its size differs; its content is not compared. GTK thread; blocks
// on the file system.
Result<std::string> LogoFullPath();

}  // namespace quarn::assets
