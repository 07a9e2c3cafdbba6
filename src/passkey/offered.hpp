#pragma once
// The e-mail addresses that were already offered a passkey, one normalised address a
// line. No lock: read and written from the window's thread only.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::passkey {

class Offered {
 public:
  explicit Offered(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // True for an empty address (nothing to offer); false when the file cannot be read.
  bool Was(std::string_view email) const;
  // Appends the address unless it is empty or already there; folder 0700, file 0600.
  Status Mark(std::string_view email) const;

 private:
  std::string path_;
};

// "passkey-offered" in the folder "quarn" of the user configuration directory, else
// "quarn-passkey-offered" in TMPDIR (else /tmp).
std::string offeredPath();
Offered OpenOffered();

// Trimmed and in lower case.
std::string normEmail(std::string_view email);

}  // namespace quarn::passkey
