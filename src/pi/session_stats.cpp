/*
 * Rebuilds a session's statistics by reading its transcript line by line, without asking any
 * process. The text is cut into spans, one LineParser turns them into entries, and SeenEntries
 * keeps a repeated entry from counting twice. Entries that carry a message raise the counters and
 * sums, whereas the context usage is that of the last such message alone. A line that cannot be
 * parsed fails the whole load, except for an unfinished last one.
 */
#include "pi/session_stats.hpp"

#include "pi/transcript_lines.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;
using detail::dom::element;
using detail::dom::element_type;

namespace {

// A missing member and one that int64_of cannot read both count as 0, so an odd usage field does
// not fail the load.
std::int64_t count_of(element object, std::string_view key) {
  const auto value = detail::member(object, key);
  return value ? detail::int64_of(*value).value_or(0) : 0;
}

}  // namespace

core::Outcome<records::SessionStats> load_session_stats_from_transcript_path(const fs::path& path,
                                                                             std::string_view session_id) {
  auto text = TESSELLAR_TRY(detail::read_transcript_text(path));
  const std::string_view view(text.data(), text.size());
  const auto spans = detail::transcript_line_spans(view);
  const bool ends_with_newline = !view.empty() && view.back() == '\n';
  records::SessionStats stats;
  stats.session_id = std::string(session_id);
  stats.session_file = path.string();
  detail::LineParser parser;
  detail::SeenEntries seen(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto line = parser.parse(view, spans[i]);
    if (!line) {
      // A last line that stops short and has no newline is taken as still being written, and the
      // totals of the lines before it are returned. The same break further up is an error.
      if (i + 1 == spans.size() && !ends_with_newline && line.error().ended_early) break;
      return core::failure("Unable to parse session file " + path.string() + " as JSONL: " + line.error().message);
    }
    if (!seen.first_sight(*line) || i == 0) continue;  // an entry read before, or the header
    const auto message = detail::member(*line, "message");
    if (!message) continue;
    const auto role = detail::string_member(*message, "role");
    if (role == "user") {
      ++stats.user_messages;
    } else if (role == "assistant") {
      ++stats.assistant_messages;
      if (const auto content = detail::member(*message, "content"); content && content->type() == element_type::ARRAY) {
        for (element block : detail::array_of(*content)) stats.tool_calls += detail::is_tool_call_block(block) ? 1 : 0;
      }
    } else if (role == "toolResult") {
      ++stats.tool_results;
    }
    if (const auto usage = detail::member(*message, "usage")) {
      stats.tokens.input += count_of(*usage, "input");
      stats.tokens.output += count_of(*usage, "output");
      stats.tokens.cache_read += count_of(*usage, "cacheRead");
      stats.tokens.cache_write += count_of(*usage, "cacheWrite");
      // The two names are alternatives, not parts of a sum: {"totalTokens": 12, "total": 9} adds
      // 12.
      stats.tokens.total +=
          detail::member(*usage, "totalTokens") ? count_of(*usage, "totalTokens") : count_of(*usage, "total");
      if (const auto cost = detail::member(*usage, "cost"); cost && cost->type() == element_type::OBJECT) {
        if (const auto total = detail::member(*cost, "total")) stats.cost += detail::number_of(*total).value_or(0.0);
      }
    }
    // Cleared at each new message, so a later message without a readable contextWindow wipes an
    // earlier reading.
    stats.context_usage.reset();
    if (const auto usage = detail::member(*message, "contextUsage")) {
      const auto window = detail::member(*usage, "contextWindow");
      if (const auto size = window ? detail::int64_of(*window) : std::nullopt) {
        records::SessionContextUsage context;
        context.context_window = *size;
        if (const auto tokens = detail::member(*usage, "tokens")) context.tokens = detail::int64_of(*tokens);
        if (const auto percent = detail::member(*usage, "percent")) context.percent = detail::number_of(*percent);
        stats.context_usage = context;
      }
    }
  }
  // Messages of other roles have added their tokens and cost above but are not part of this sum.
  stats.total_messages = stats.user_messages + stats.assistant_messages + stats.tool_results;
  return stats;
}

}  // namespace tessellar::pi
