#pragma once
// ECMAScript regular expressions (std::regex) compiled in one place. <regex> is templates only: every unit that
// matched with it compiled the pattern compiler and the matcher again (about 100 KB of code and 2-3 CPU-s each).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessellar::core {

class TextPattern {
 public:
  struct Match {
    std::size_t position = 0;
    std::size_t length = 0;
    std::vector<std::string> groups;  // [0] the whole match; a group that took no part is empty
  };

  // Throws std::regex_error for a pattern std::regex refuses.
  explicit TextPattern(std::string_view pattern, bool ignore_case = false);
  TextPattern(TextPattern&&) noexcept;
  TextPattern& operator=(TextPattern&&) noexcept;
  ~TextPattern();

  // The whole text matches (std::regex_match).
  bool matches(std::string_view text) const;
  // Some part of the text matches (std::regex_search).
  bool found_in(std::string_view text) const;
  // Every match from the start, as std::sregex_iterator walks them.
  std::vector<Match> all_matches(std::string_view text) const;
  // Every match replaced by `with` (std::regex_replace, ECMAScript format).
  std::string replace_all(std::string_view text, std::string_view with) const;

 private:
  struct Compiled;
  std::unique_ptr<const Compiled> compiled_;
};

}  // namespace tessellar::core
