#pragma once
// Errors are values: a text, an optional sentinel identity, an optional typed payload
// and the error it wraps. `Is` and `As` follow the wrap chain.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quarn {

// A sentinel is identified by its address; declare one as
// `inline constexpr Sentinel kName{"pkg: text"};` in the package's errors.hpp.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string text);
  // The sentinel itself as an error (text is the sentinel's text).
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor)
  // An error with its own text that matches `s` (e.g. "configsig: rejected: reason").
  Error(std::string text, const Sentinel& s);

  // "context: cause" wrapping `cause`.
  static Error Wrap(std::string_view context, Error cause);
  // Full control over the text; `cause` is still in the chain for Is/As.
  static Error WithCause(std::string text, Error cause);
  // A plain error carrying a typed payload (a wire failure record), found with As<T>.
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.payload_ = std::move(payload);
    return e;
  }

  // The same, matching `s` too.
  template <class T>
  static Error WithPayload(std::string text, const Sentinel& s, T payload) {
    Error e(std::move(text), s);
    e.payload_ = std::move(payload);
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  const Sentinel* SentinelOf() const { return sentinel_; }
  // True when this error or any error it wraps is `s`.
  bool Is(const Sentinel& s) const;
  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* p = std::any_cast<T>(&e->payload_)) return p;
    }
    return nullptr;
  }

 private:
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  std::any payload_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error, which the compiler will not let a caller drop unseen: one that
// ignores it on purpose says so with (void) and why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// "context: cause", as an unexpected ready to return.
inline std::unexpected<Error> Wrapf(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

// Generic sentinels shared by every package.
inline constexpr Sentinel kNotFound{"file does not exist"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel kCanceled{"context canceled"};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::Error> : fmt::formatter<std::string_view> {
  auto format(const quarn::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
