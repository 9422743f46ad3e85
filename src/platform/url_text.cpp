#include "platform/url_text.hpp"

// Boost.URL compiled here, once for the program: Boost ships its source beside the headers.
#include <boost/url/src.hpp>

namespace tessellar::platform {

std::string percent_decode(std::string_view text, bool plus_is_space) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // A stray "%" is escaped itself first, so that the rest decodes as a well-formed string.
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool stray = text[i] == '%' && !(i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2]));
    if (stray)
      escaped += "%25";
    else
      escaped.push_back(text[i]);
  }
  const auto view = boost::urls::make_pct_string_view(escaped);
  if (!view) return std::string(text);
  boost::urls::encoding_opts options;
  options.space_as_plus = plus_is_space;
  return view->decode(options);
}

}  // namespace tessellar::platform
