#pragma once
// A compiled PCRE2 pattern in UTF and Unicode-property mode, so that \pL, \pM, \p{Nd}
// and the script classes see whole code points. Matching never throws; text that is
// not valid UTF-8 matches nothing. Immutable after construction: safe from any thread.
#include <cstddef>
#include <memory>
#include <string_view>

namespace quarn::emailcheck {

class Pattern {
 public:
  // `re` must compile; a pattern that does not is a programming error (aborts).
  explicit Pattern(std::string_view re);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The pattern matches somewhere in `text` (anchor it with ^ and $ for a whole match;
  // $ matches only at the very end).
  bool Search(std::string_view text) const;
  // The pattern matches starting exactly at byte `offset` of `text`.
  bool MatchAt(std::string_view text, size_t offset) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace quarn::emailcheck
