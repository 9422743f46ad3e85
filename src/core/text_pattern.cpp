/*
 * Compiles a regular expression once, in the constructor, and runs it over any number of texts.
 * Compiled is defined here and not in the header, so users of the class hold only a pointer to it;
 * the moves and the destructor are defaulted below it because deleting through that pointer needs
 * the complete type. A moved-from pattern holds a null pointer and must be assigned again before
 * it matches anything.
 */
#include "core/text_pattern.hpp"

#include <iterator>
#include <regex>

namespace tessellar::core {

struct TextPattern::Compiled {
  std::regex regex;
};

TextPattern::TextPattern(std::string_view pattern, bool ignore_case)
    : compiled_(std::make_unique<const Compiled>(
          Compiled{std::regex(pattern.begin(), pattern.end(),
                              ignore_case ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript)})) {}

TextPattern::TextPattern(TextPattern&&) noexcept = default;
TextPattern& TextPattern::operator=(TextPattern&&) noexcept = default;
TextPattern::~TextPattern() = default;

bool TextPattern::matches(std::string_view text) const {
  return std::regex_match(text.begin(), text.end(), compiled_->regex);
}

bool TextPattern::found_in(std::string_view text) const {
  return std::regex_search(text.begin(), text.end(), compiled_->regex);
}

std::vector<TextPattern::Match> TextPattern::all_matches(std::string_view text) const {
  using Walk = std::regex_iterator<std::string_view::const_iterator>;
  std::vector<Match> out;
  for (Walk it(text.begin(), text.end(), compiled_->regex), end; it != end; ++it) {
    // Offsets and lengths count bytes of `text`, while the groups are copies that outlive it.
    Match match{static_cast<std::size_t>(it->position(0)), static_cast<std::size_t>(it->length(0)), {}};
    match.groups.reserve(it->size());
    for (const auto& group : *it) match.groups.push_back(group.str());
    out.push_back(std::move(match));
  }
  return out;
}

std::string TextPattern::replace_all(std::string_view text, std::string_view with) const {
  std::string out;
  // regex_replace takes its format as a std::string or a null-terminated pointer, hence the copy;
  // in it "$1" stands for a group and "$$" for a dollar sign.
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), compiled_->regex, std::string(with));
  return out;
}

}  // namespace tessellar::core
