#pragma once
#include <utility>

#include <sigc++/connection.h>

namespace quarn::ui {

// Disconnects its signal connection when it ends (sigc++ here predates its own).
class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(sigc::connection c) : c_(std::move(c)) {}  // NOLINT: implicit by design
  ScopedConnection(ScopedConnection&& o) noexcept : c_(std::move(o.c_)) { o.c_ = {}; }
  ScopedConnection& operator=(ScopedConnection&& o) noexcept {
    if (this != &o) {
      c_.disconnect();
      c_ = std::move(o.c_);
      o.c_ = {};
    }
    return *this;
  }
  ~ScopedConnection() { c_.disconnect(); }

 private:
  sigc::connection c_;
};

}  // namespace quarn::ui
