/*
 * Reads Pi transcripts, which are JSON Lines files that begin with a session header, and maintains
 * their rows in the catalog table. A full read loads the text into one padded buffer, cuts it into
 * line spans, parses each span with simdjson and copies the result into a tree. Cheaper paths
 * touch only part of a file: header functions stop at the first non-blank line, and the launch
 * arguments are searched for from the end. Moving a header's directory rewrites the file through a
 * temporary one, and a catalog update runs in a savepoint on the caller's connection.
 */
#include "pi/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "json/text_reader.hpp"
#include "json/tree_text.hpp"
#include "pi/session_transcript.hpp"
#include "pi/transcript_lines.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace detail {

// Returns the whole file as UTF-8 followed by simdjson's padding, which lets the line parser work
// in place on any part of it.
core::Outcome<simdjson::padded_string> read_transcript_text(const fs::path& path) {
  const auto fail = [&](std::string_view reason) {
    return core::failure("Unable to read session file " + path.string() + ": " + std::string(reason));
  };
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(std::strerror(errno));
  // Read straight into the padded buffer sized from the status (no second copy of tens of megabytes); a file that
  // grows or shrinks meanwhile is read to its end all the same.
  const auto expected = static_cast<std::size_t>(st.st_size);
  simdjson::padded_string text(expected);
  // This constructor reports a failed allocation through a null pointer, not an exception.
  if (text.data() == nullptr) return fail("out of memory");
  const auto read_some = [&](char* into, std::size_t room) -> ssize_t {
    while (true) {
      const ssize_t got = ::read(file.get(), into, room);
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full or
  // the file ends.
  while (filled < expected) {
    const ssize_t got = read_some(text.data() + filled, expected - filled);
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  std::string more;
  // Coming up short means the end was already met. Only a full buffer leaves open whether the file
  // has grown since its size was taken.
  if (filled == expected) {
    char buffer[65536];
    while (true) {
      const ssize_t got = read_some(buffer, sizeof buffer);
      if (got < 0) return fail(std::strerror(errno));
      if (got == 0) break;
      more.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // The padded buffer cannot change its length, so a new one is built when the size was wrong.
  // With 100 bytes expected, a file now 130 long gives 100 filled plus 30 more, and one cut to 60
  // gives just 60.
  if (filled < expected || !more.empty()) {
    std::string bytes(text.data(), filled);
    bytes += more;
    text = simdjson::padded_string(bytes);
  }
  if (!simdjson::validate_utf8(text.data(), text.size())) return fail("stream did not contain valid UTF-8");
  return text;
}

// Spans are offsets into `text`, end exclusive, without surrounding white space; blank lines give
// none. For the ten characters {}, two line feeds, a space, [1], a space and a line feed, the
// spans are 0 to 2 and 5 to 8.
std::vector<LineSpan> transcript_line_spans(std::string_view text) {
  std::vector<LineSpan> spans;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = core::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      // This subtraction holds only because the trimmed line is still a view into `text`.
      const auto begin = static_cast<std::size_t>(line.data() - text.data());
      spans.push_back({begin, begin + line.size()});
    }
    // After a last line without a line feed this lies one past the size, which ends the loop.
    start = end + 1;
  }
  return spans;
}

// The returned element lives in the parser's own buffers and is overwritten by the next call, so a
// caller must use or copy it before parsing another line.
std::expected<dom::element, LineError> LineParser::parse(std::string_view text, LineSpan span) {
  const std::string_view line = text.substr(span.begin, span.end - span.begin);
  // The text is one padded buffer, so the bytes after each line are there to be read.
  auto parsed = parser_.parse(line.data(), line.size(), false);
  if (!parsed.error()) return parsed.value_unsafe();
  // Only lines that simdjson refused get here. The second reader decides whether the text is JSON
  // after all and, if not, supplies the error message.
  json::TextReader reader(line, json::TextReader::Mode::text);
  nlohmann::json tree;
  if (reader.any_value(tree) && reader.end_of_text()) {
    // Valid JSON that simdjson declines (an integer beyond 64 bits): read it again as the house reader wrote it.
    reencoded_ = tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The re-encoded text is an ordinary string, so simdjson is allowed to copy it into padded
    // memory of its own.
    auto again = parser_.parse(reencoded_.data(), reencoded_.size(), true);
    if (!again.error()) return again.value_unsafe();
    return std::unexpected(LineError{simdjson::error_message(again.error()), false});
  }
  LineError error;
  error.message = reader.take_error().message;
  // This depends on the reader's wording. `read_jsonl` uses the flag to tell a line cut off in
  // writing from a broken one, so the prefix must change together with that message.
  error.ended_early = error.message.starts_with("EOF while parsing");
  return std::unexpected(std::move(error));
}

// A value that is not an object has no members here, so callers need not check the type first.
std::optional<dom::element> member(dom::element object, std::string_view key) {
  dom::element value;
  if (object.type() != dom::element_type::OBJECT) return std::nullopt;
  if (object_of(object).at_key(key).get(value)) return std::nullopt;
  return value;
}

// The view points into the parser's buffers and lasts no longer than the element itself.
std::optional<std::string_view> string_member(dom::element object, std::string_view key) {
  const auto value = member(object, key);
  if (!value || value->type() != dom::element_type::STRING) return std::nullopt;
  return value->get_string().value_unsafe();
}

// simdjson uses its unsigned type only for integers above the signed range, so 9223372036854775808
// gives none, and so does 3.0, which is a double.
std::optional<std::int64_t> int64_of(dom::element value) {
  if (value.type() == dom::element_type::INT64) return value.get_int64().value_unsafe();
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> number_of(dom::element value) {
  switch (value.type()) {
    case dom::element_type::INT64:
      return static_cast<double>(value.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return static_cast<double>(value.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return value.get_double().value_unsafe();
    default:
      return std::nullopt;
  }
}

// A line without a string id cannot be matched to another, so it counts as new each time. An id is
// remembered when first met and gives false from then on.
bool SeenEntries::first_sight(dom::element line) {
  const auto id = string_member(line, "id");
  return !id || ids_.emplace(*id).second;
}

// Compares the type without case, hyphens or underscores, so "tool_use", "toolCall" and
// "Tool-Call" all match. Only ASCII letters are folded, whatever the locale.
bool is_tool_call_block(dom::element block) {
  const auto type = string_member(block, "type");
  if (!type) return false;
  std::string folded;
  for (const char c : *type) {
    if (c == '-' || c == '_') continue;
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded == "tooluse" || folded == "toolcall";
}

namespace {

template <class Tree>
Tree tree_of(dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY: {
      Tree out = Tree::array();
      for (dom::element item : array_of(value)) out.push_back(tree_of<Tree>(item));
      return out;
    }
    case dom::element_type::OBJECT: {
      Tree out = Tree::object();
      // Assignment by key means that the last of several equal keys wins.
      for (auto field : object_of(value)) out[std::string(field.key)] = tree_of<Tree>(field.value);
      return out;
    }
    // Signed, unsigned and floating numbers stay apart, so 64-bit integers keep their exact value.
    case dom::element_type::INT64:
      return value.get_int64().value_unsafe();
    case dom::element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE:
      return value.get_double().value_unsafe();
    case dom::element_type::STRING:
      return std::string(value.get_string().value_unsafe());
    case dom::element_type::BOOL:
      return value.get_bool().value_unsafe();
    case dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// Copies everything, strings included, so the tree outlives the parser and the text.
nlohmann::json to_tree(dom::element value) {
  return tree_of<nlohmann::json>(value);
}

}  // namespace detail

core::Outcome<std::vector<json::JsonValue>> read_jsonl(const fs::path& path) {
  auto text = TESSELLAR_TRY(detail::read_transcript_text(path));
  const std::string_view view(text.data(), text.size());
  const auto spans = detail::transcript_line_spans(view);
  const bool ends_with_newline = !view.empty() && view.back() == '\n';
  std::vector<json::JsonValue> values;
  values.reserve(spans.size());
  detail::LineParser parser;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto value = parser.parse(view, spans[i]);
    if (!value) {
      // All three conditions are needed. An unfinished object at the very end is dropped and the
      // values before it are returned, but the same text followed by a line feed or by another
      // line fails the read.
      if (i + 1 == spans.size() && !ends_with_newline && value.error().ended_early) break;
      return core::failure("Unable to parse session file " + path.string() + " as JSONL: " + value.error().message);
    }
    // Copied before the next pass, whose parse overwrites the element.
    values.emplace_back(detail::to_tree(*value));
  }
  return values;
}

namespace {

// Calls `line` with each line of the file from the last to the first, reading blocks from the end, until it returns
// false. A line that spans blocks is put together once, when its start is read.
template <typename OnLine>
void for_each_line_from_end(int fd, OnLine&& line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  constexpr std::size_t block_size = 64 * 1024;
  // The size is taken once, so lines appended during the scan are not seen.
  auto offset = static_cast<std::size_t>(st.st_size);
  std::string block(block_size, '\0');
  std::vector<std::string> later;  // the parts of the current line read so far, the last part first
  std::string joined;
  // Puts the start of a line before its later parts, which were collected back to front. A line
  // within one block is passed on without a copy. The view points into `block` or `joined`, so the
  // callback must not keep it.
  const auto whole = [&](std::string_view first) -> std::string_view {
    if (later.empty()) return first;
    joined.assign(first);
    for (auto it = later.rbegin(); it != later.rend(); ++it) joined += *it;
    later.clear();
    return joined;
  };
  while (offset > 0) {
    const std::size_t want = std::min(block_size, offset);
    offset -= want;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, block.data() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // An error, or a file that has become shorter, ends the scan without another call.
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    const std::string_view text(block.data(), want);
    std::size_t end = want;
    // `end` is the exclusive end of the line being looked for. In a, b, c separated by line feeds,
    // the feed at 3 yields c and the one at 1 yields b; a has no feed before it and is left over.
    // A file that ends with a line feed yields an empty line first.
    while (end > 0) {
      const std::size_t cut = text.rfind('\n', end - 1);
      if (cut == std::string_view::npos) break;
      if (!line(whole(text.substr(cut + 1, end - cut - 1)))) return;
      end = cut;
    }
    // Copied because the next read overwrites the block; the start of this line may lie in an
    // earlier one.
    later.emplace_back(text.substr(0, end));
  }
  // The file's first line has no line feed before it, so it is delivered here, once its start has
  // been reached.
  line(whole(std::string_view()));
}

}  // namespace

std::vector<std::string> transcript_model_launch_args(const fs::path& path) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  struct stat st {};
  // The scan needs a size and reads at offsets, so anything but a regular file gives no arguments.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The last change of each is all that counts, so the file is read from its end, and only the lines that can be
  // such a change are parsed: a long transcript costs no more than its last changes lie from the end.
  std::optional<std::string> model, thinking;
  for_each_line_from_end(file.get(), [&](std::string_view raw) {
    // A cheap test that spares most lines the parse. The quoted name may also stand under another
    // key, so the parsed type is checked again below.
    const bool maybe_model = !model && raw.find("\"model_change\"") != std::string_view::npos;
    const bool maybe_thinking = !thinking && raw.find("\"thinking_level_change\"") != std::string_view::npos;
    if (!maybe_model && !maybe_thinking) return true;
    // A line that is no JSON (one the writer has not finished) is passed over.
    const auto value = json::parse_tree_or_discarded(core::trim_white_space(raw));
    if (!value.is_object()) return true;
    const auto text = [&](const char* key) {
      auto it = value.find(key);
      return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = text("type");
    if (type == "model_change" && !model) {
      const std::string provider = text("provider"), id = text("modelId");
      // A change that lacks the provider or the model id does not count, and the search goes on to
      // an older one. Provider "p" and model "m" give "p/m".
      if (!provider.empty() && !id.empty()) model = provider + "/" + id;
    } else if (type == "thinking_level_change" && !thinking) {
      if (auto level = text("thinkingLevel"); !level.empty()) thinking = level;
    }
    // True asks for the next older line; the scan stops once both values are known.
    return !model || !thinking;
  });
  std::vector<std::string> args;
  if (model) args.insert(args.end(), {"--model", *model});
  if (thinking) args.insert(args.end(), {"--thinking", *thinking});
  return args;
}

core::Outcome<json::JsonValue> parse_session_header(const fs::path& path) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return core::failure("Unable to read session file " + path.string() + ": " + std::strerror(errno));
  std::string pending;
  char buffer[8192];
  std::optional<std::string> header;
  bool at_end = false;
  while (!header) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::failure("Unable to read session header " + path.string() + ": " + std::strerror(errno));
    }
    // At the end of the file nothing is appended, but the loop below runs once more so that a
    // header without a line feed is still found.
    if (got == 0) at_end = true;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    while (!header) {
      std::size_t end = pending.find('\n', start);
      if (end == std::string::npos) {
        // Without a line feed the line may continue in the next block, so it is taken as complete
        // only at the end of the file.
        if (!at_end) break;
        end = pending.size();
      }
      const auto line = core::trim_white_space(std::string_view(pending).substr(start, end - start));
      if (!line.empty()) header = std::string(line);
      start = end + 1;
      if (start > pending.size()) break;
    }
    if (header) break;
    if (at_end) return core::failure("Session file " + path.string() + " is empty");
    // Drops the blank lines already passed and keeps the partial line: two line feeds followed by
    // half a header leave just that half, which the next block completes.
    pending.erase(0, std::min(start, pending.size()));
  }
  json::TextReader reader(*header, json::TextReader::Mode::text);
  nlohmann::json tree;
  if (!reader.any_value(tree) || !reader.end_of_text()) {
    return core::failure("Unable to parse session header " + path.string() +
                         " as JSON: " + reader.take_error().message);
  }
  return json::JsonValue(std::move(tree));
}

// Needs only an object with a string id; unlike the metadata reader, it does not check the
// header's type.
core::Outcome<std::string> parse_session_header_id(const fs::path& path) {
  auto header = TESSELLAR_TRY(parse_session_header(path));
  const auto& tree = header.get();
  if (tree.is_object()) {
    const auto it = tree.find("id");
    if (it != tree.end() && it->is_string()) return it->get<std::string>();
  }
  return core::failure("Session file " + path.string() + " is missing a header id");
}

// An empty optional means the header was read but holds no text for its directory; a header that
// cannot be read is a failure.
core::Outcome<std::optional<std::string>> session_file_header_cwd(const fs::path& path) {
  auto header = TESSELLAR_TRY(parse_session_header(path));
  const auto& tree = header.get();
  if (tree.is_object()) {
    const auto it = tree.find("cwd");
    if (it != tree.end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
  }
  return std::optional<std::string>();
}

core::Outcome<void> move_session_file_header_cwd(const fs::path& path, const fs::path& cwd) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto current = TESSELLAR_TRY(session_file_header_cwd(path));
  // Compared as text, so another spelling of the same directory is still rewritten.
  if (current && current == cwd.string()) return {};
  std::ifstream in(path, std::ios::binary);
  std::string first;
  std::getline(in, first);
  // The rest is carried over byte for byte; only the header line is parsed and written anew.
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto header = json::parse_tree_or_discarded(first);
  if (!header.is_object()) return core::failure("Session file " + path.string() + " has no header to move");
  header["cwd"] = cwd.string();
  // The name extends the original path, so both lie in one directory and the rename can replace
  // the file in a single step. The generated id keeps simultaneous moves from sharing a temporary
  // file.
  const fs::path temporary = path.string() + ".cwd-" + core::generate_uuid_id("tmp");
  {
    // The block ends before the rename so that the stream is flushed and closed by then; otherwise
    // an incomplete file could take the transcript's place.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << header.dump() << '\n' << rest;
    if (!out) return core::failure("Unable to write session file " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return core::failure("Unable to replace session file " + path.string() + ": " + ec.message());
  }
  return {};
}

namespace {

// A stable stand-in for a header time that cannot be read.
std::string file_time_or_epoch(const fs::path& path) {
  struct stat st {};
  // Value-initialized to the epoch, which stays in place when stat fails.
  std::chrono::system_clock::time_point when{};
  if (::stat(path.c_str(), &st) == 0) {
    when = std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
  }
  return core::format_iso(when);
}

}  // namespace

core::Outcome<SessionHeaderMetadata> parse_session_header_metadata(const fs::path& path,
                                                                   const json::JsonValue& header) {
  const auto& tree = header.get();
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!tree.is_object()) return std::nullopt;
    const auto it = tree.find(key);
    if (it == tree.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text_of("type") != std::optional<std::string>("session")) {
    return core::failure("Session file " + path.string() + " does not start with a session header");
  }
  auto id = text_of("id");
  if (!id) return core::failure("Session file " + path.string() + " is missing a session id");
  const auto stamp = text_of("timestamp");
  // A missing time and one that does not parse both leave this empty and lead to the file time
  // below.
  const auto instant = stamp ? parse_rfc3339(*stamp) : std::nullopt;
  SessionHeaderMetadata meta;
  meta.id = std::move(*id);
  meta.created_at = instant ? core::format_iso(*instant) : file_time_or_epoch(path);
  // The header knows nothing of later activity, so the update time and its sort key start from the
  // creation time, and the title stays unset.
  meta.updated_at = meta.created_at;
  meta.updated_sort_key = timestamp_sort_key(meta.created_at);
  return meta;
}

core::Outcome<SessionFileFingerprint> session_file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::failure("Unable to inspect session file " + path.string() + ": " + std::strerror(errno));
  }
  // Times before the epoch are refused, which keeps `mtime_ms` from being negative.
  if (st.st_mtim.tv_sec < 0) {
    return core::failure("Unable to normalize session file modified time " + path.string() +
                         ": second time provided was later than self");
  }
  SessionFileFingerprint out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds are cut to whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123.
  out.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return out;
}

bool validate_catalog_session_path(const fs::path& path, std::string_view session_id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto id = parse_session_header_id(path);
  return id && *id == session_id;
}

core::Outcome<void> upsert_session_catalog_row(const core::sqlite::Connection& db, const SessionCatalogRow& row) {
  const std::string path = row.session_path.string();
  // A savepoint works both inside a transaction the caller has open, where BEGIN would fail, and
  // outside one. Eviction and insert then succeed or fail together.
  if (auto begun = db.execute("SAVEPOINT session_catalog_upsert"); !begun) {
    return core::with_context(begun.error(), "Unable to start session catalog upsert savepoint for " + row.session_id);
  }
  const auto body = [&]() -> core::Outcome<void> {
    auto current = [&]() -> core::Outcome<std::optional<std::string>> {
      auto owner = TESSELLAR_TRY(db.prepare("SELECT session_id FROM session_catalog WHERE session_path = ?1 LIMIT 1"));
      TESSELLAR_TRY(owner.bind_all(path));
      auto stepped = TESSELLAR_TRY(owner.step());
      if (!stepped) return std::optional<std::string>();
      return std::optional<std::string>(owner.column_text(0));
    }();
    if (!current) {
      return core::with_context(current.error(), "Unable to inspect session catalog path owner for " + row.session_id);
    }
    // The conflict clause below covers only the session id, so another session's row for this path
    // has to go first. If A holds the path and B is written with it, A's row is deleted and B's
    // inserted; if B held it already, its row is just updated.
    if (*current && **current != row.session_id) {
      auto evict = db.prepare("DELETE FROM session_catalog WHERE session_id = ?1");
      // A failed prepare is folded into the same outcome as a failed run, so one check handles
      // both.
      auto done = evict ? evict->run_with(**current) : core::Outcome<void>(std::unexpected(evict.error()));
      if (!done) {
        return core::with_context(done.error(),
                                  "Unable to evict stale session catalog owner " + **current + " for path " + path);
      }
    }
    auto insert = db.prepare(
        "INSERT INTO session_catalog (session_id, project_slug, session_path, created_at, updated_at, title, status, "
        "file_size, file_mtime_ms, last_indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
        "ON CONFLICT(session_id) DO UPDATE SET project_slug = excluded.project_slug, "
        "session_path = excluded.session_path, created_at = excluded.created_at, updated_at = excluded.updated_at, "
        "title = excluded.title, status = excluded.status, file_size = excluded.file_size, "
        "file_mtime_ms = excluded.file_mtime_ms, last_indexed_at = excluded.last_indexed_at");
    auto inserted =
        insert ? insert->run_with(row.session_id, row.project_slug, path, row.created_at, row.updated_at, row.title,
                                  row.status, static_cast<std::int64_t>(row.file_size), row.file_mtime_ms, now_iso())
               : core::Outcome<void>(std::unexpected(insert.error()));
    if (!inserted) {
      return core::with_context(inserted.error(), "Unable to upsert session catalog entry " + row.session_id);
    }
    return {};
  };
  // Rolling back to a savepoint undoes the changes but leaves it open, so it must be released too.
  // The result is ignored so that the caller gets the error that caused the rollback.
  if (auto done = body(); !done) {
    (void)db.execute("ROLLBACK TO SAVEPOINT session_catalog_upsert; RELEASE SAVEPOINT session_catalog_upsert");
    return done;
  }
  // Inside a caller's transaction this only merges the changes into it; they last once that
  // transaction commits.
  if (auto released = db.execute("RELEASE SAVEPOINT session_catalog_upsert"); !released) {
    return core::with_context(released.error(),
                              "Unable to release session catalog upsert savepoint for " + row.session_id);
  }
  return {};
}

}  // namespace tessellar::pi
