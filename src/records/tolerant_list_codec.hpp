#pragma once
// The JSON form of TolerantList<T> as a field of a stored record. Include it, after json/record.hpp,
// in the .cpp that instantiates a record holding such a field.
//
// Each element is first taken as a free JSON value and then read as T by the rules of a parsed
// value, so a skipped element's error carries no position, and a key repeated inside an element
// keeps its last value. A document that is not well-formed JSON still fails as a whole.
#include <utility>

#include "json/record.hpp"
#include "records/tolerant.hpp"

namespace tessellar::json {

template <class T>
struct Codec<records::TolerantList<T>> {
  static bool read(TextReader& r, records::TolerantList<T>& out) {
    char c;
    if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
    if (c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.advance();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      const int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      nlohmann::json element;
      if (!r.any_value(element)) return false;
      take(out, i, element);
    }
    r.leave();
    return r.end_array(true);
  }

  static bool read(ValueReader& r, const nlohmann::json& j, records::TolerantList<T>& out) {
    if (!j.is_array()) return r.invalid_type(j, "a sequence");
    for (std::size_t i = 0; i < j.size(); ++i) take(out, i, j[i]);
    return true;
  }

  static void write(std::string& out, const records::TolerantList<T>& value) { detail::write(out, value.items); }
  static void tree(nlohmann::json& out, const records::TolerantList<T>& value) { detail::tree(out, value.items); }

 private:
  static void take(records::TolerantList<T>& out, std::size_t index, const nlohmann::json& element) {
    auto read = read_payload<T>(element);
    if (read) {
      out.items.push_back(std::move(*read));
    } else {
      out.skipped.push_back({index, std::move(read.error().message)});
    }
  }
};

}  // namespace tessellar::json
