#pragma once
// The addresses a task browser window may show: about:blank, or an absolute http(s) URL parsed as browsers parse
// addresses, and given back in their normalized form.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tessellar::tasks {

// The normalized serialization of `text` (surrounding white space trimmed; scheme and host lower-cased, a missing
// path given as "/", the scheme's default port dropped). Fails with "url: Invalid browser URL: {reason}" or
// "url: Unsupported browser URL scheme `{scheme}`. Expected http or https."
core::Outcome<std::string> validate_browser_url(std::string_view text);

}  // namespace tessellar::tasks
