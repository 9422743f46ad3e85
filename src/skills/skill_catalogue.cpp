/*
 * Turns local skill input into checked values and a Markdown file, reads rows of the `skills`
 * table into summaries, and settles which row wins a slug that several share. Input goes through
 * normalize_local_skill_input, which fills in the slug and description;
 * ensure_local_slug_available then tests the slug against the table, and neither of them writes
 * anything. Shadowing is worked out again from the whole table on each reconcile_skill_shadowing
 * call and stored in the status columns, which the list query then sorts on. No state is kept
 * between calls: the database functions work on the connection they are handed.
 */
#include "skills/skill_catalogue.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace tessellar::skills {
namespace fs = std::filesystem;
using records::SkillSummary;

// One flag, true until the current piece has a character, refuses a leading dash, a doubled dash
// and, at the return, a trailing one. "a-b" passes, "-a" and "a--b" fail inside the loop, and "a-"
// fails at the end.
bool is_valid_skill_slug(std::string_view text) {
  if (text.empty()) return false;
  bool piece_empty = true;
  for (char c : text) {
    if (c == '-') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if ((c >= 'a' && c <= 'z') || core::is_ascii_digit(c)) {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

std::string normalize_markdown_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // The "\n" of a pair is stepped over, or each Windows line end would become two breaks.
      // "a\r\n\rb" gives "a\n\nb": one break for the pair and one for the lone "\r".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  return core::collapse_white_space(text);
}

// Works in two passes: the body is first cut into paragraphs, then the first fitting one is
// returned. "# Title\n\nFirst\nline" gives "First line". Text directly under a heading, with no
// blank line between, belongs to the heading's paragraph and is passed over with it, so "#
// Title\nText" gives nullopt.
std::optional<std::string> derive_skill_description(std::string_view body) {
  const std::string normalized = normalize_markdown_body(body);
  std::vector<std::string> paragraphs;
  std::string current;
  bool has_lines = false;
  bool in_fence = false;
  // Ends the current paragraph, if there is one. The has_lines test keeps a run of blank lines
  // from adding empty paragraphs, and the clear makes the moved-from string usable again.
  auto close = [&] {
    if (has_lines) paragraphs.push_back(std::move(current));
    current.clear();
    has_lines = false;
  };
  std::string_view rest = normalized;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without "\n" must empty the rest by hand: npos + 1 wraps to 0, so substr would
    // return the whole rest and the loop would never end.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::string_view trimmed = core::trim_white_space(line);
    // Tested before in_fence, since the closing fence is itself met while inside one. An opening
    // line with a language, such as "```cpp", counts too, and a fence that is never closed hides
    // the remainder of the body.
    if (trimmed.starts_with("```")) {
      close();
      in_fence = !in_fence;
    } else if (in_fence) {
      continue;
    } else if (!trimmed.empty()) {
      if (has_lines) current.push_back(' ');
      current.append(trimmed);
      has_lines = true;
    } else {
      close();
    }
  }
  close();
  for (const auto& paragraph : paragraphs) {
    std::string collapsed = collapse_whitespace(paragraph);
    if (collapsed.starts_with('#')) continue;
    // A rule such as "---" has no character other than a dash, so the search finds nothing and the
    // paragraph is skipped.
    if (collapsed.find_first_not_of('-') == std::string::npos) continue;
    return collapsed;
  }
  return std::nullopt;
}

// The slug names the skill's file: kept well below a file name's limit, and as long as a skill name Pi reads.
constexpr std::size_t local_skill_slug_limit = 64;

// Checks the name, then the body, then the slug, and returns the first failure. A slug the caller
// gave is refused when it breaks a rule, while one made from the name is shortened to fit.
core::Outcome<NormalizedLocalSkillInput> normalize_local_skill_input(const records::LocalSkillUpsertInput& input) {
  NormalizedLocalSkillInput out;
  out.name = std::string(core::trim_white_space(input.name));
  if (out.name.empty()) return core::failure(core::FailureCode::invalid, "Skill name is required.");
  out.markdown_body = normalize_markdown_body(input.markdown_body);
  if (core::trim_white_space(out.markdown_body).empty()) {
    return core::failure(core::FailureCode::invalid, "Skill markdown body must contain non-empty markdown content.");
  }
  // An absent slug and one of only white space both end as an empty view, so both lead to a slug
  // derived from the name.
  const std::string_view given = input.slug ? core::trim_white_space(*input.slug) : std::string_view{};
  if (!given.empty()) {
    if (!is_valid_skill_slug(given)) {
      return core::failure(
          core::FailureCode::invalid,
          fmt::format("Skill slug {} is invalid. Use lowercase letters, numbers, and single dashes only.", given));
    }
    // Comes after the validity check, so the slug is known to be plain ASCII and cutting it at 40
    // bytes for the message can't split a character.
    if (given.size() > local_skill_slug_limit) {
      return core::failure(core::FailureCode::invalid,
                           fmt::format("Skill slug {}... is too long. Use at most {} characters.", given.substr(0, 40),
                                       local_skill_slug_limit));
    }
    out.slug = std::string(given);
  } else {
    // A long name still makes a file name the system can create: its slug is cut at a word where it can be.
    out.slug = core::sanitize_slug(out.name);
    if (out.slug.size() > local_skill_slug_limit) {
      out.slug.resize(local_skill_slug_limit);
      // A dash in the first half is ignored, because cutting there would throw away more than half
      // of the 64 characters. With the last dash at 50 the slug becomes 50 long; with the last
      // dash at 20 all 64 are kept.
      if (const auto dash = out.slug.rfind('-'); dash != std::string::npos && dash >= local_skill_slug_limit / 2)
        out.slug.resize(dash);
      while (out.slug.ends_with('-')) out.slug.pop_back();
    }
  }
  // Read from the normalized body. Having no description is a valid result, not a failure.
  out.description = derive_skill_description(out.markdown_body);
  return out;
}

// With ignore_id set, a skill being updated doesn't clash with its own row; with a null one the
// first half of the OR holds and every local row counts. Archived local rows still hold their slug
// here, as the query doesn't look at that column. The ordering makes the message name the lowest
// id when several rows match.
core::Outcome<void> ensure_local_slug_available(const Connection& db, std::string_view slug,
                                                const std::optional<std::string>& ignore_id) {
  auto failed = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to validate local skill slug {}", slug));
  };
  auto statement = db.prepare(
      "SELECT id FROM skills WHERE source_kind = 'local' AND slug = ?1 AND (?2 IS NULL OR id != ?2) "
      "ORDER BY id LIMIT 1");
  if (!statement) return failed(statement.error());
  auto row = statement->bind_all(slug, ignore_id);
  if (!row) return failed(row.error());
  auto found = statement->step();
  if (!found) return failed(found.error());
  if (*found) {
    // A clash of input, answered 400 like the other refused input rather than as an existing record.
    return core::failure(core::FailureCode::invalid, fmt::format("Local skill slug {} is already used by skill {}.",
                                                                 slug, statement->column_text(0)));
  }
  return {};
}

// The parent is needed before anything is written, so a bare "a.md", whose parent is empty, and a
// root such as "/" are refused first.
core::Outcome<void> write_markdown_body_atomically(const fs::path& target, std::string_view body) {
  const fs::path parent = target.parent_path();
  if (target.empty() || parent.empty() || target == target.root_path()) {
    return core::failure(fmt::format("Skill path {} has no parent directory", target.string()));
  }
  std::error_code error;
  // The error_code overload reports a failure without throwing, and a directory that already
  // exists is not an error.
  fs::create_directories(parent, error);
  if (error) {
    return core::failure(fmt::format("Unable to create skill directory {}: {}", parent.string(), error.message()));
  }
  TESSELLAR_TRY(platform::atomic_write_named_file(target, body, "skill"));
  return {};
}

// map_skill_summary_row reads these by position, counted from 0: archived is 8, status is 9 and
// updated_at is 14. Adding or moving a column here means changing the numbers there.
const std::string_view skill_columns =
    "id, slug, name, description, source_kind, source_path, content_path, relative_source_path, archived, status, "
    "status_reason, shadowed_by_skill_id, last_seen_at, created_at, updated_at";

// The statement must stand on a row, and its SELECT must begin with skill_columns. Both lambdas
// put the message of a failed read in `error`; the && chain below stops at the first failure, so
// that column's message is the one returned.
core::Outcome<SkillSummary> map_skill_summary_row(const core::sqlite::Statement& row) {
  SkillSummary s;
  std::string error;
  auto text = [&](int column, std::string& out) {
    auto value = row.get_text(column);
    if (!value)
      error = value.error().text;
    else
      out = std::move(*value);
    return value.has_value();
  };
  auto optional = [&](int column, std::optional<std::string>& out) {
    auto value = row.get_optional_text(column);
    if (!value)
      error = value.error().text;
    else
      out = std::move(*value);
    return value.has_value();
  };
  auto archived = TESSELLAR_TRY(row.get_int64(8));
  s.archived = archived != 0;
  if (text(0, s.id) && optional(1, s.slug) && text(2, s.name) && optional(3, s.description) && text(4, s.source_kind) &&
      text(5, s.source_path) && text(6, s.content_path) && optional(7, s.relative_source_path) && text(9, s.status) &&
      optional(10, s.status_reason) && optional(11, s.shadowed_by_skill_id) && optional(12, s.last_seen_at) &&
      text(13, s.created_at) && text(14, s.updated_at)) {
    return s;
  }
  return core::failure(std::move(error));
}

// Archived rows come after the others, local ones before external ones, then statuses by their
// rank, where an unknown status gets 5 and sorts last. Names and paths settle ties without regard
// to ASCII case, and the latest update comes first among rows still equal. A single row that can't
// be read fails the whole list.
core::Outcome<std::vector<SkillSummary>> load_skill_summaries(const Connection& db, bool include_archived) {
  const std::string sql = fmt::format(
      "SELECT {} FROM skills {} ORDER BY archived ASC, CASE source_kind WHEN 'local' THEN 0 ELSE 1 END ASC, "
      "CASE status WHEN 'active' THEN 0 WHEN 'shadowed' THEN 1 WHEN 'invalid' THEN 2 WHEN 'unloadable' THEN 3 "
      "WHEN 'missing' THEN 4 ELSE 5 END ASC, name COLLATE NOCASE ASC, relative_source_path COLLATE NOCASE ASC, "
      "source_path COLLATE NOCASE ASC, updated_at DESC",
      skill_columns, include_archived ? "" : "WHERE archived = 0");
  auto statement = db.prepare(sql);
  if (!statement) return core::with_context(statement.error(), "Unable to prepare skills list query");
  std::vector<SkillSummary> out;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to query skills");
    if (!*step) break;
    auto row = map_skill_summary_row(*statement);
    if (!row) return core::with_context(row.error(), "Unable to read skills");
    out.push_back(std::move(*row));
  }
  return out;
}

core::Outcome<SkillSummary> get_skill_row(const Connection& db, std::string_view id) {
  auto failed = [&](const auto& cause) {
    return core::with_context(cause, fmt::format("Unable to query skill {}", id));
  };
  auto statement = db.prepare(fmt::format("SELECT {} FROM skills WHERE id = ?1", skill_columns));
  if (!statement) return failed(statement.error());
  if (auto bound = statement->bind(1, id); !bound) return failed(bound.error());
  auto step = statement->step();
  if (!step) return failed(step.error());
  // A query that ran but gave no row gets its own code, so callers can tell an unknown id from a
  // database failure.
  if (!*step) return core::failure(core::FailureCode::not_found, fmt::format("Skill {} was not found", id));
  auto row = map_skill_summary_row(*statement);
  if (!row) return failed(row.error().text);
  return row;
}

namespace {

// What the shadowing needs of an external row: the slug groups it, the paths rank it, and the id
// is the last tie-break and the key for the update.
struct ExternalCandidate {
  std::string id;
  std::string slug;
  std::string source_path;
  std::optional<std::string> relative_source_path;
};

// Absent first, then byte order.
bool optional_less(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent values must compare as not less in either direction, as std::sort needs a strict
  // order; `!a && b` is then false both ways.
  if (!a || !b) return !a && b;
  return *a < *b;
}

// Maps each slug to the local skill that holds it. Archived skills are left out, so archiving one
// frees its slug for an external skill at the next reconcile.
core::Outcome<std::map<std::string, std::string>> local_winners(const Connection& db) {
  auto statement = db.prepare(
      "SELECT slug, id FROM skills WHERE source_kind = 'local' AND archived = 0 AND slug IS NOT NULL AND "
      "trim(slug) != '' ORDER BY id");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare local skill shadow query");
  std::map<std::string, std::string> winners;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to query local skill shadow state");
    if (!*step) break;
    auto slug = statement->get_text(0);
    auto id = statement->get_text(1);
    if (!slug || !id) {
      return core::failure("Unable to collect local skill shadow state: " +
                           (slug ? id.error().text : slug.error().text));
    }
    // emplace leaves an existing key alone and rows arrive by id, so the lowest id wins if a slug
    // occurs twice.
    winners.emplace(std::move(*slug), std::move(*id));
  }
  return winners;
}

// Returns the rows that may hold a slug, ordered so that equal slugs stand together with the
// winner first; reconcile_skill_shadowing relies on both. The trim only filters out blank slugs,
// and slugs are compared as stored.
core::Outcome<std::vector<ExternalCandidate>> external_candidates(const Connection& db) {
  auto statement = db.prepare(
      "SELECT id, slug, source_path, relative_source_path FROM skills WHERE source_kind = 'external' AND status NOT "
      "IN ('missing', 'invalid', 'unloadable') AND slug IS NOT NULL AND trim(slug) != ''");
  if (!statement) return core::with_context(statement.error(), "Unable to prepare external skill shadow query");
  std::vector<ExternalCandidate> out;
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to query external skill shadow state");
    if (!*step) break;
    ExternalCandidate c;
    auto id = statement->get_text(0);
    auto slug = statement->get_text(1);
    auto source = statement->get_text(2);
    auto relative = statement->get_optional_text(3);
    // A null pointer stands for a column that was read well, which lets one loop test results of
    // two types and return the first error.
    for (const core::Failure* e : {id ? nullptr : &id.error(), slug ? nullptr : &slug.error(),
                                   source ? nullptr : &source.error(), relative ? nullptr : &relative.error()}) {
      if (e) return core::failure("Unable to collect external skill shadow state: " + e->text);
    }
    out.push_back({std::move(*id), std::move(*slug), std::move(*source), std::move(*relative)});
  }
  // Byte-wise, so the winner never depends on the database's collation.
  std::sort(out.begin(), out.end(), [](const ExternalCandidate& a, const ExternalCandidate& b) {
    if (a.slug != b.slug) return a.slug < b.slug;
    if (a.relative_source_path != b.relative_source_path) {
      return optional_less(a.relative_source_path, b.relative_source_path);
    }
    if (a.source_path != b.source_path) return a.source_path < b.source_path;
    return a.id < b.id;
  });
  return out;
}

// Writes the three columns together, so a row never keeps a reason or a winner from an earlier
// status.
core::Outcome<void> set_state(const Connection& db, std::string_view id, std::string_view status,
                              const std::optional<std::string>& reason, const std::optional<std::string>& shadowed_by) {
  auto statement =
      db.prepare("UPDATE skills SET status = ?2, status_reason = ?3, shadowed_by_skill_id = ?4 WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  return statement->run_with(id, status, reason, shadowed_by);
}

}  // namespace

// Resets first and marks afterwards, so the result depends on the present rows and not on an
// earlier run. Local skills all end as active, since only external ones are ever shadowed here.
// External rows that are missing, invalid or unloadable keep their status and can't win a slug;
// the reset below and the query for candidates must exclude the same three.
core::Outcome<void> reconcile_skill_shadowing(const Connection& db) {
  if (auto reset = db.execute(
          "UPDATE skills SET status = 'active', status_reason = NULL, shadowed_by_skill_id = NULL WHERE source_kind "
          "= 'local'");
      !reset) {
    return core::with_context(reset.error(), "Unable to normalize local skill state");
  }
  auto winners = TESSELLAR_TRY(local_winners(db));
  if (auto reset = db.execute(
          "UPDATE skills SET status = 'active', status_reason = NULL, shadowed_by_skill_id = NULL WHERE source_kind "
          "= 'external' AND status NOT IN ('missing', 'invalid', 'unloadable')");
      !reset) {
    return core::with_context(reset.error(), "Unable to reset external skill shadow state");
  }
  auto candidates = TESSELLAR_TRY(external_candidates(db));
  // Each turn handles one run of equal slugs. For slugs a, a, b the runs are 0 to 2 and 2 to 3.
  // The item at `begin` equals itself, so `end` moves at least one step and the loop finishes.
  for (std::size_t begin = 0; begin < candidates.size();) {
    std::size_t end = begin;
    while (end < candidates.size() && (candidates)[end].slug == (candidates)[begin].slug) ++end;
    const ExternalCandidate& first = (candidates)[begin];
    // A local holder shadows the whole run, its first item included. Without one the first item
    // wins and the others point to it: of "a/x" and "b/x" as relative paths, "a/x" stays active.
    if (auto local = winners.find(first.slug); local != winners.end()) {
      const std::string reason = fmt::format("Shadowed by local Tessellar-managed skill slug {}.", first.slug);
      for (std::size_t i = begin; i < end; ++i) {
        const auto& c = (candidates)[i];
        if (auto done = set_state(db, c.id, "shadowed", reason, local->second); !done) {
          return core::with_context(done.error(),
                                    fmt::format("Unable to mark external skill {} shadowed by local winner", c.id));
        }
      }
    } else {
      if (auto done = set_state(db, first.id, "active", std::nullopt, std::nullopt); !done) {
        return core::with_context(done.error(), fmt::format("Unable to mark external skill {} active", first.id));
      }
      const std::string reason =
          fmt::format("Shadowed by external skill at {} after deterministic lexicographic collision resolution.",
                      first.relative_source_path.value_or(first.source_path));
      for (std::size_t i = begin + 1; i < end; ++i) {
        const auto& c = (candidates)[i];
        if (auto done = set_state(db, c.id, "shadowed", reason, first.id); !done) {
          return core::with_context(
              done.error(), fmt::format("Unable to mark external skill {} shadowed by winning external source", c.id));
        }
      }
    }
    begin = end;
  }
  return {};
}

}  // namespace tessellar::skills
