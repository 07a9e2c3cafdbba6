/*
 * Wraps PCRE2: the constructor compiles the pattern once, and both searches share one helper that
 * allocates match data for each call, so the compiled code is only read while matching.
 */
#include "emailcheck/pattern.hpp"

// Must precede pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace quarn::emailcheck {

struct Pattern::Code {
  pcre2_code* re = nullptr;
};

Pattern::Pattern(std::string_view re) : code_(std::make_unique<Code>()) {
  int err = 0;
  PCRE2_SIZE off = 0;
  // Without DOLLAR_ENDONLY, $ would also match before a final newline.
  code_->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(),
                            PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off, nullptr);
  if (code_->re == nullptr) {
    std::fprintf(stderr, "emailcheck: pattern does not compile at %zu\n", static_cast<size_t>(off));
    std::abort();
  }
}

Pattern::~Pattern() { pcre2_code_free(code_->re); }

namespace {
bool matchWith(pcre2_code* re, std::string_view text, size_t offset, uint32_t options) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  if (md == nullptr) return false;
  // PCRE2 refuses a null subject even when it is empty.
  const char* subject = text.empty() ? "" : text.data();
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), offset, options, md,
                       nullptr);
  pcre2_match_data_free(md);
  // Negative covers both no match and errors such as invalid UTF-8.
  return rc >= 0;
}
}  // namespace

bool Pattern::Search(std::string_view text) const { return matchWith(code_->re, text, 0, 0); }

// An offset at the end is refused, even for a pattern that matches empty text.
bool Pattern::MatchAt(std::string_view text, size_t offset) const {
  return offset < text.size() && matchWith(code_->re, text, offset, PCRE2_ANCHORED);
}

}  // namespace quarn::emailcheck
