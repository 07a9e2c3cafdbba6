#pragma once
// Replaceable function values: each package keeps a struct of std::functions (its
// `Hooks`) whose defaults are the real implementation. Tests swap one member through
// `Override`, which restores the original on scope exit. Swap only while no task of
// that package runs.
#include <utility>

namespace quarn {

template <class T>
class [[nodiscard]] Override {
 public:
  Override(T& slot, T value) : slot_(slot), saved_(std::move(slot)) { slot_ = std::move(value); }
  ~Override() { slot_ = std::move(saved_); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  T& slot_;
  T saved_;
};

template <class T, class V>
Override(T&, V) -> Override<T>;

}  // namespace quarn
