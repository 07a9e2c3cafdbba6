/*
 * Builds refusals as a fixed prefix plus the reason, and recognises one by comparing that text
 * along the chain of causes.
 */
#include "configsig/errors.hpp"

namespace quarn::configsig {

Error Rejection(const Reason& r) {
  std::string text(kRejectedPrefix);
  text.append(r.text);
  return Error(std::move(text), kNotValidSigned);
}

bool IsRejection(const Error& err, const Reason& r) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Sentinels are compared by address; the inline constant is one object across the program.
    if (e->SentinelOf() != &kNotValidSigned) continue;
    std::string_view t = e->Text();
    if (t.starts_with(kRejectedPrefix) && t.substr(kRejectedPrefix.size()) == r.text) return true;
  }
  return false;
}

}  // namespace quarn::configsig
