// The walks over a record's fields, once for every record: each record brings only its RecordShape (record.hpp).
#include <memory>

#include "json/record.hpp"

namespace tessellar::json::detail {

namespace {

std::string record_struct_name(const RecordShape& shape) {
  return (shape.struct_variant ? "struct variant " : "struct ") + std::string(shape.name);
}

// The index doubles as the number of elements found, because the elements before it were all
// there. With one element for a record P of two fields, the text is "invalid length 1, expected
// struct P with 2 elements".
std::string record_invalid_length(const RecordShape& shape, std::size_t index) {
  return "invalid length " + std::to_string(index) + ", expected " + record_struct_name(shape) + " with " +
         std::to_string(shape.size) + (shape.size == 1 ? " element" : " elements");
}

// Offsets count bytes, hence the step through char*. The result is untyped: it must go to the
// reader, writer or tree function of the same index i, which knows the member's type.
void* member_at(void* rec, const std::size_t* offsets, std::size_t i) {
  return static_cast<char*>(rec) + offsets[i];
}
const void* member_at(const void* rec, const std::size_t* offsets, std::size_t i) {
  return static_cast<const char*>(rec) + offsets[i];
}

// Keys usually come in declared order, so the field after the last one read is tried first.
std::size_t record_find(const RecordShape& shape, std::string_view key, std::size_t hint) {
  // The hint is one past the last field read, so it can equal shape.size; the bound is tested
  // before the key table is touched.
  if (hint < shape.size && shape.keys[hint] == key) return hint;
  for (std::size_t i = 0; i < shape.size; ++i)
    if (shape.keys[i] == key) return i;
  // The size itself means "no such field", so callers compare the index with shape.size before
  // using it.
  return shape.size;
}

// Which fields were read: one bit each, in a word on the stack for all but the widest records.
class SeenFields {
 public:
  // Up to 64 fields fit in small_. Wider records get a zeroed array rounded up to whole words: 65
  // fields give (65 + 63) / 64 = 2.
  explicit SeenFields(std::size_t size)
      : size_(size),
        words_(size <= 64 ? &small_ : (big_ = std::make_unique<std::uint64_t[]>((size + 63) / 64)).get()) {}
  bool test(std::size_t i) const { return ((words_[i / 64] >> (i % 64)) & 1) != 0; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  // Every field was read (for a wide record: not known without looking at each).
  bool all() const {
    // Three fields compare with (1 << 3) - 1 = 7. Size 64 has its own case because shifting a
    // 64-bit word by 64 is undefined. A false result for a wide record only sends the caller on to
    // test the fields one by one.
    return size_ <= 64 && small_ == (size_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size_) - 1);
  }

 private:
  std::size_t size_;
  std::uint64_t small_ = 0;
  // Must stay declared before words_: the initializer of words_ assigns big_, and members are
  // built in declaration order, so big_ has to exist by then.
  std::unique_ptr<std::uint64_t[]> big_;
  // May point at this object's own small_, so a SeenFields has to stay where it was built.
  std::uint64_t* words_;
};

bool read_text_object_fields(TextReader& r, void* rec, const RecordShape& shape) {
  const std::size_t* offsets = shape.offsets();
  SeenFields seen(shape.size);
  bool first = true;
  std::size_t hint = 0;
  for (;;) {
    const int more = r.next_key(first);
    if (more < 0) return false;
    if (more == 0) break;
    std::string_view key;
    std::size_t index;
    // The expected key is compared in place first; on a match the name comes from the shape and no
    // lookup is needed. Otherwise key_rest fetches the key and record_find searches for it.
    if (hint < shape.size && r.key_is(shape.keys[hint], shape.key_words[hint])) {
      key = shape.keys[hint];
      index = hint;
    } else {
      if (!r.key_rest(key)) return false;
      index = record_find(shape, key, hint);
    }
    // Tested before the colon and value are read, so a repeated field never overwrites the member
    // already filled. Unknown keys have no bit and may repeat.
    if (index < shape.size && seen.test(index)) return r.data_deferred("duplicate field `" + std::string(key) + "`");
    if (!r.colon()) return false;
    r.push_key(key);
    if (index < shape.size) {
      if (!shape.text_readers[index](r, member_at(rec, offsets, index))) return false;
      seen.set(index);
      hint = index + 1;
    } else if (!r.skip_value()) {
      return false;
    }
    // Reached only after the value was read or skipped; a failing value returns earlier, with its
    // key still on the path.
    r.pop_path();
  }
  if (seen.all()) return true;
  for (std::size_t i = 0; i < shape.size; ++i) {
    // Fields are checked in declared order, so the first absent required one is named. Any other
    // absent field leaves its member as the caller set it up.
    if (!seen.test(i) && shape.presence[i] == Presence::required)
      return r.data_deferred("missing field `" + std::string(shape.keys[i]) + "`");
  }
  return true;
}

bool read_text_array_fields(TextReader& r, void* rec, const RecordShape& shape) {
  const std::size_t* offsets = shape.offsets();
  bool first = true;
  for (std::size_t i = 0; i < shape.size; ++i) {
    // The loop asks for no element beyond the last field; what follows in the text is left to
    // end_array in braced.
    const int more = r.next_element(first);
    if (more < 0) return false;
    if (more == 0) {
      // Stricter than the object form: here only a defaulted field may be absent, while an object
      // fails only for a required one. The loop goes on, since a later field may not be defaulted.
      if (shape.presence[i] == Presence::defaulted) continue;
      return r.data_deferred(record_invalid_length(shape, i));
    }
    r.push_index(i);
    if (!shape.text_readers[i](r, member_at(rec, offsets, i))) return false;
    r.pop_path();
  }
  return true;
}

// The slice is parsed by a reader of its own, so only the message comes back to the caller,
// without the outer reader's state.
bool read_held_entry(const RecordShape& shape, std::size_t i, std::string_view slice, void* rec, std::string& message) {
  TextReader sub(slice, TextReader::Mode::text);
  if (shape.text_readers[i](sub, member_at(rec, shape.offsets(), i))) return true;
  message = sub.take_message();
  return false;
}

bool read_held_entry(const RecordShape& shape, std::size_t i, const nlohmann::json* value, void* rec,
                     std::string& message) {
  ValueReader sub;
  // The pointer is dereferenced unchecked, so a held entry must never be null.
  if (shape.value_readers[i](sub, *value, member_at(rec, shape.offsets(), i))) return true;
  message = sub.take_error().message;
  return false;
}

template <class V>
bool read_held_entries(const Held<V>& held, void* rec, const RecordShape& shape, std::string& message);

}  // namespace

namespace {

template <class Inside>
[[gnu::always_inline]] inline bool braced(TextReader& r, bool array, Inside inside) {
  if (!r.enter()) return false;
  r.advance();
  const bool ok = inside();
  // Runs before the result is looked at, so each successful enter is matched by one leave, on
  // failure too.
  r.leave();
  if (!ok) {
    // A deferred error is placed only after the closing call has run; that call's own result is
    // ignored, as the read has failed already. Other errors return at once.
    if (r.has_deferred_error()) {
      if (array)
        r.end_array(false);
      else
        r.end_object(false);
      r.place_deferred();
    }
    return false;
  }
  return array ? r.end_array(true) : r.end_object(true);
}

}  // namespace

bool read_text_braced(TextReader& r, bool array, bool (*inside)(TextReader&, bool array, void* context),
                      void* context) {
  return braced(r, array, [&] { return inside(r, array, context); });
}

bool read_record_fields(TextReader& r, void* rec, const RecordShape& shape) {
  char c;
  if (!r.peek_nonspace(c)) return r.syntax_at_peek("EOF while parsing a value");
  if (c != '{' && c != '[') return r.invalid_type(record_struct_name(shape));
  const bool array = c == '[';
  return braced(r, array,
                [&] { return array ? read_text_array_fields(r, rec, shape) : read_text_object_fields(r, rec, shape); });
}

bool read_record_fields(ValueReader& r, const nlohmann::json& j, void* rec, const RecordShape& shape) {
  const std::size_t* offsets = shape.offsets();
  if (j.is_object()) {
    // No duplicate test is needed here, since a parsed object holds each key once; the bits serve
    // only the search for missing fields.
    SeenFields seen(shape.size);
    std::size_t hint = 0;
    // Entries in ascending key order, as the value holds them.
    for (const auto& [key, member] : j.items()) {
      const std::size_t index = record_find(shape, key, hint);
      if (index == shape.size) continue;
      if (!shape.value_readers[index](r, member, member_at(rec, offsets, index))) return false;
      seen.set(index);
      hint = index + 1;
    }
    for (std::size_t i = 0; i < shape.size; ++i) {
      if (!seen.test(i) && shape.presence[i] == Presence::required)
        return r.fail("missing field `" + std::string(shape.keys[i]) + "`");
    }
    return true;
  }
  if (j.is_array()) {
    const std::size_t size = j.size();
    for (std::size_t i = 0; i < shape.size; ++i) {
      if (i >= size) {
        if (shape.presence[i] == Presence::defaulted) continue;
        return r.fail(record_invalid_length(shape, i));
      }
      if (!shape.value_readers[i](r, j[i], member_at(rec, offsets, i))) return false;
    }
    // Checked after the fields, so a bad element is reported ahead of a surplus one. Three
    // elements for two fields fail with "invalid length 3".
    if (size > shape.size)
      return r.fail("invalid length " + std::to_string(size) + ", expected fewer elements in array");
    return true;
  }
  return r.invalid_type(j, record_struct_name(shape));
}

namespace {

template <class V>
bool read_held_entries(const Held<V>& held, void* rec, const RecordShape& shape, std::string& message) {
  if (held.array) {
    const std::size_t given = held.elements.size();
    for (std::size_t i = 0; i < shape.size; ++i) {
      if (i >= given) {
        if (shape.presence[i] == Presence::defaulted) continue;
        message = record_invalid_length(shape, i);
        return false;
      }
      if (!read_held_entry(shape, i, held.elements[i], rec, message)) return false;
    }
    if (given > shape.size) {
      message = "invalid length " + std::to_string(given) + ", expected " + std::to_string(shape.size) +
                (shape.size == 1 ? " element in sequence" : " elements in sequence");
      return false;
    }
    return true;
  }
  SeenFields seen(shape.size);
  for (const auto& [key, value] : held.entries) {
    const std::size_t index = record_find(shape, key, 0);
    if (index == shape.size) continue;
    // Unlike a parsed object, held entries are a plain sequence that can repeat a key, so
    // duplicates are caught here.
    if (seen.test(index)) {
      message = "duplicate field `" + key + "`";
      return false;
    }
    if (!read_held_entry(shape, index, value, rec, message)) return false;
    seen.set(index);
  }
  for (std::size_t i = 0; i < shape.size; ++i) {
    if (!seen.test(i) && shape.presence[i] == Presence::required) {
      message = "missing field `" + std::string(shape.keys[i]) + "`";
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_held_fields(const Held<std::string_view>& held, void* rec, const RecordShape& shape, std::string& message) {
  return read_held_entries(held, rec, shape, message);
}

bool read_held_fields(const Held<const nlohmann::json*>& held, void* rec, const RecordShape& shape,
                      std::string& message) {
  return read_held_entries(held, rec, shape, message);
}

// Writes members without the braces. The caller shares `first` across calls, so that fields can
// follow members already in `out`; it stays true while nothing has been written.
void write_record_fields(std::string& out, const void* rec, const RecordShape& shape, bool& first) {
  const std::size_t* offsets = shape.offsets();
  for (std::size_t i = 0; i < shape.size; ++i) {
    // Taken before the comma, so an omitted field removes its comma along with its key.
    const std::size_t mark = out.size();
    if (!first) out.push_back(',');
    out.push_back('"');
    out += shape.keys[i];
    out += "\":";
    if (shape.writers[i](out, member_at(rec, offsets, i), TextForm::declared))
      first = false;
    else
      out.resize(mark);  // omitted: the key is taken back
  }
}

void tree_record_fields(nlohmann::json& out, const void* rec, const RecordShape& shape) {
  const std::size_t* offsets = shape.offsets();
  for (std::size_t i = 0; i < shape.size; ++i) shape.trees[i](out, shape.keys[i], member_at(rec, offsets, i));
}

// Writes the members in ascending key order, as a dumped tree has them, by merging two sorted
// lists: the tags, which must arrive sorted by key, and the fields through key_order. Fields "a"
// and "z" with a tag "type" come out as a, type, z.
void tree_text_record_fields(std::string& out, const void* rec, const RecordShape& shape, bool& first,
                             const TreeTags& tags) {
  // Leaves `first` alone, because a field's key may still be taken back; it is cleared once a
  // value is written.
  const auto put_key = [&](std::string_view key) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
  };
  const auto put_tag = [&](const TreeTag& tag) {
    put_key(tag.key);
    append_tree_quoted(out, tag.variant);
    first = false;
  };
  // Fields sharing a key cannot be merged as text, so a real tree is built and its dump is used.
  // Tags go in first, letting a field of the same key replace them.
  if (!shape.unique_keys) {
    nlohmann::json tree = nlohmann::json::object();
    for (std::size_t t = 0; t < tags.size; ++t) tree[std::string(tags.tags[t].key)] = std::string(tags.tags[t].variant);
    tree_record_fields(tree, rec, shape);
    std::string dumped;
    append_tree_dump(dumped, tree);
    // An empty object dumps as "{}", two characters, and adds nothing. Otherwise the outer braces
    // are cut off: {"a":1} gives "a":1.
    if (dumped.size() > 2) {
      if (!first) out.push_back(',');
      out.append(dumped, 1, dumped.size() - 2);
      first = false;
    }
    return;
  }
  const std::size_t* offsets = shape.offsets();
  std::size_t t = 0;
  for (std::size_t k = 0; k < shape.size; ++k) {
    const std::size_t i = shape.key_order[k];
    const std::string_view key = shape.keys[i];
    while (t < tags.size && tags.tags[t].key < key) put_tag(tags.tags[t++]);
    // Taken after the smaller tags are written, so that taking back an omitted field keeps them.
    const std::size_t mark = out.size();
    put_key(key);
    if (shape.writers[i](out, member_at(rec, offsets, i), TextForm::tree)) {
      first = false;
      // A body's member of the tag's own key replaces the tag, as in the tree; an omitted one leaves it.
      if (t < tags.size && tags.tags[t].key == key) ++t;
    } else {
      out.resize(mark);  // omitted: the key is taken back
    }
  }
  while (t < tags.size) put_tag(tags.tags[t++]);
}

nlohmann::json& tree_slot(nlohmann::json& out, std::string_view key) {
  // Indexing inserts a null under a missing key and turns a null `out` into an object, so the
  // caller gets a slot to fill in place.
  return out[std::string(key)];
}

}  // namespace tessellar::json::detail
