/*
 * Builds errors that own their text and share an immutable chain of causes, which Is walks from
 * the outermost error inwards.
 */
#include "core/error.hpp"

namespace quarn {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}

Error::Error(std::string text, const Sentinel& s) : text_(std::move(text)), sentinel_(&s) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  // The 2 is for ": ", so "load" around a 5-byte text reserves 11 bytes.
  text.reserve(context.size() + 2 + cause.text_.size());
  text.append(context);
  text.append(": ");
  text.append(cause.text_);
  // The cause is moved only now, after its text was copied above.
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sentinel_ == &s) return true;
  }
  return false;
}

}  // namespace quarn
