#pragma once
// fmt's formatting engine, the function that formats into a buffer, is compiled into libfmt and exported there, but
// fmt/format.h does not declare it so: every unit that formats into a buffer (spdlog's calls, fmt::format_to)
// compiled the whole engine again, its float and integer writers with it (about 65 KB of code and 2-3 CPU-s a unit
// at -O1). Declared here, those units call libfmt's. Included by core/failure.hpp, which every such unit sees.
#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                        locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
