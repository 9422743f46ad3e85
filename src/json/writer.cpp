#include "json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/text_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessellar::json {

namespace {

bool needs_escape(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

}  // namespace

bool valid_utf8(const char* p, const char* q) {
  auto* a = reinterpret_cast<const unsigned char*>(p);
  auto* b = reinterpret_cast<const unsigned char*>(q);
  while (a < b) {
    if (*a < 0x80) {
      ++a;
      // Whole ASCII words at a time.
      while (b - a >= 8) {
        std::uint64_t w;
        std::memcpy(&w, a, 8);
        if (w & 0x8080808080808080ull) break;
        a += 8;
      }
      continue;
    }
    const std::size_t n = utf8_sequence(a, b);
    if (n == 0) return false;
    a += n;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(stops, v)));
      if (mask != 0) {
        p += __builtin_ctz(mask);
        break;
      }
      p += 16;
    }
#endif
    while (p < end && !needs_escape(static_cast<unsigned char>(*p)) && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n =
          utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static const char* hex = "0123456789abcdef";
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
    }
  }
  out.push_back('"');
}

void append_tree(std::string& out, const nlohmann::json& tree) {
  using T = nlohmann::json::value_t;
  switch (tree.type()) {
    case T::boolean:
      out += tree.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(tree.get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(tree.get<std::uint64_t>());
      return;
    case T::number_float: {
      const double d = tree.get<double>();
      if (std::isfinite(d))
        append_double(out, d);
      else
        out += "null";
      return;
    }
    case T::string:
      append_quoted(out, tree.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : tree) {
        if (!first) out.push_back(',');
        first = false;
        append_tree(out, element);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : tree.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        append_tree(out, member);
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
      return;
  }
}

}  // namespace tessellar::json
