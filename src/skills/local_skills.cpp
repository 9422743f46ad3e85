/*
 * Reads the skill catalogue and applies the operator's changes to local skills, each of which is a
 * database row paired with a markdown file under the storage root. Create, update and delete hold
 * the storage lock across their checks, the file work and the row change. Create and update write
 * the file before the row, while delete removes the row before the file, so a stop in between
 * leaves a spare file rather than a row without one. A change that succeeds has run
 * reconcile_skill_shadowing, and all but delete then answer with a fresh get_skill.
 */
#include "skills/local_skills.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "platform/files.hpp"
#include "platform/secret_store.hpp"
#include "platform/utf8.hpp"
#include "skills/skill_bindings.hpp"
#include "skills/skill_catalogue.hpp"
#include "skills/skill_conflicts.hpp"
#include "skills/skill_lock.hpp"

namespace tessellar::skills {
namespace fs = std::filesystem;
using core::sqlite::Connection;
using records::SkillDetail;
using records::SkillSummary;

namespace {

// Answered 400 at the remote door, as its words were: a refused request rather than a permission.
core::Failure read_only(std::string_view id) {
  return {core::FailureCode::invalid,
          fmt::format("Skill {} is read-only because it is sourced from ~/.agents/skills", id)};
}

// Callers keep the returned lock in a named local for the whole block that checks the row or slug,
// writes the file and changes the row. A discarded result would not cover those steps.
core::Outcome<SkillStorageLock> lock_local_skills(const fs::path& root) {
  return SkillStorageLock::acquire(SkillStorageLock::Area::local_skills, root / "skills" / ".skills.lock");
}

// A lookup error passes through unchanged; a row of any other source kind is refused before the
// caller touches a file or a row.
core::Outcome<SkillSummary> local_row(const Connection& db, std::string_view id) {
  auto row = get_skill_row(db, id);
  if (row && row->source_kind != "local") return std::unexpected(read_only(id));
  return row;
}

// Only files in the skills folder are ever removed, whatever a row says its path is.
void remove_skill_file_in(const fs::path& root, const fs::path& file) {
  std::error_code error;
  // Both paths are resolved before they are compared, so links and ".." cannot disguise a
  // location: with root /r, a row path of /r/skills/../x.md resolves to /r/x.md, whose parent is
  // /r, and the file stays. Files in subfolders of the skills folder stay too. Removal is best
  // effort, and errors end it silently.
  const fs::path folder = fs::weakly_canonical(root / "skills", error);
  if (error) return;
  const fs::path target = fs::weakly_canonical(file, error);
  if (error || target.parent_path() != folder) return;
  fs::remove(target, error);
}

// Compares the paths element by element without touching the disk. The four-iterator form also
// makes paths of different length unequal.
bool same_file_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether some local row other than `except` names this file.
bool file_held_by_other_row(const Connection& db, const std::string& path, const std::string& except) {
  auto statement = db.prepare("SELECT 1 FROM skills WHERE source_kind = 'local' AND content_path = ?1 AND id != ?2");
  // When the database cannot answer, the file counts as held, so callers leave it in place rather
  // than remove one that may be in use.
  if (!statement || !statement->bind_all(path, except)) return true;
  auto step = statement->step();
  return !step || *step;
}

}  // namespace

core::Outcome<std::vector<SkillSummary>> list_skills(const Connection& db, bool include_archived) {
  auto skills = TESSELLAR_TRY(load_skill_summaries(db, include_archived));
  TESSELLAR_TRY(apply_runtime_warning_annotations(db, skills));
  return skills;
}

// Builds the full view of one skill. An unreadable local file is an error, while an external skill
// may come back without a body.
core::Outcome<SkillDetail> get_skill(const Connection& db, std::string_view id) {
  auto row = TESSELLAR_TRY(get_skill_row(db, id));
  std::optional<std::string> body;
  if (row.source_kind == "local") {
    auto text = platform::read_file(row.content_path);
    if (!text) {
      return core::with_context(text.error(),
                                fmt::format("Unable to read local skill markdown at {}", row.content_path));
    }
    body = normalize_markdown_body(*text);
  } else if (row.source_kind == "external") {
    std::error_code error;
    // The error_code overload answers false on failure, so a path that cannot be examined is
    // treated like an absent file. The placeholder below then holds an empty string, but the body
    // stays unset because it is assigned under the same exists test.
    const bool exists = fs::exists(row.content_path, error);
    auto text = exists ? platform::read_file(row.content_path) : std::expected<std::string, platform::SystemFailure>{};
    if (exists && text) {
      body = normalize_markdown_body(platform::utf8_lossy(*text));
    } else if (exists && row.status != "missing" && row.status != "unloadable") {
      // Reached when the file exists but cannot be read. A row already marked missing or
      // unloadable is still shown, with no body; a row marked active, for example, fails here.
      return core::with_context(text.error(),
                                fmt::format("Unable to read external skill markdown at {}", row.content_path));
    }
  }
  auto summary = TESSELLAR_TRY(load_skill_binding_summary(db, id));
  auto bindings = TESSELLAR_TRY(load_skill_bindings(db, id));
  // The annotation call works on a vector, so the row is wrapped in a list of one and the
  // annotated copy is what moves into the result.
  std::vector<SkillSummary> one{row};
  TESSELLAR_TRY(apply_runtime_warning_annotations(db, one));
  SkillSummary& s = one.front();
  // The values are positional and must follow the field order of SkillDetail; many neighbours are
  // strings, so a swap could compile unnoticed.
  return SkillDetail{std::move(s.id),
                     std::move(s.slug),
                     std::move(s.name),
                     std::move(s.description),
                     std::move(s.source_kind),
                     std::move(s.source_path),
                     std::move(s.content_path),
                     std::move(s.relative_source_path),
                     s.archived,
                     std::move(s.status),
                     std::move(s.status_reason),
                     std::move(s.shadowed_by_skill_id),
                     std::move(s.last_seen_at),
                     std::move(s.runtime_warnings),
                     std::move(s.created_at),
                     std::move(s.updated_at),
                     std::move(body),
                     std::move(summary),
                     std::move(bindings)};
}

core::Outcome<SkillDetail> create_local_skill(const Connection& db, const fs::path& root,
                                              const records::LocalSkillUpsertInput& input) {
  auto normalized = TESSELLAR_TRY(normalize_local_skill_input(input));
  std::string id;
  {
    auto lock = TESSELLAR_TRY(lock_local_skills(root));
    // No row is exempt from the slug check because the new skill has none yet; update passes its
    // own id instead, so that a skill can keep its slug. The check has to run under the lock to
    // still hold when the file is written.
    TESSELLAR_TRY(ensure_local_slug_available(db, normalized.slug, std::nullopt));
    id = core::generate_uuid_id("skill");
    const std::string now = core::now_iso();
    const fs::path file = core::tessellar_local_skill_path(root, normalized.slug);
    const std::string file_text = file.string();
    TESSELLAR_TRY(write_markdown_body_atomically(file, normalized.markdown_body));
    auto transaction = core::sqlite::Transaction::begin(db);
    if (!transaction)
      return core::with_context(transaction.error(), "Unable to start local skill creation transaction");
    {
      // ?5 fills both source_path and content_path, and ?6 both timestamps, so a new row starts
      // with created_at equal to updated_at.
      auto insert = db.prepare(
          "INSERT INTO skills (id, slug, name, description, source_kind, source_path, content_path, "
          "relative_source_path, archived, status, status_reason, shadowed_by_skill_id, last_seen_at, created_at, "
          "updated_at) VALUES (?1, ?2, ?3, ?4, 'local', ?5, ?5, NULL, 0, 'active', NULL, NULL, NULL, ?6, ?6)");
      // Folds a failed prepare and a failed run into one result, so a single branch below undoes
      // the work.
      auto done = insert
                      ? insert->run_with(id, normalized.slug, normalized.name, normalized.description, file_text, now)
                      : core::Outcome<void>(std::unexpected(insert.error()));
      if (!done) {
        transaction->rollback();
        // The file was written before the insert, so it has to be taken back here, unless another
        // local row names the same path.
        if (!file_held_by_other_row(db, file_text, id)) remove_skill_file_in(root, file);
        return core::with_context(done.error(), "Unable to create local skill");
      }
    }
    if (auto committed = transaction->commit(); !committed) {
      return core::with_context(committed.error(), "Unable to commit local skill creation");
    }
  }
  // The creation is already committed, so an error from either of the last two calls does not undo
  // it.
  TESSELLAR_TRY(reconcile_skill_shadowing(db));
  return get_skill(db, id);
}

core::Outcome<SkillDetail> update_local_skill(const Connection& db, const fs::path& root, const std::string& id,
                                              const records::LocalSkillUpsertInput& input) {
  {
    auto lock = TESSELLAR_TRY(lock_local_skills(root));
    auto row = TESSELLAR_TRY(local_row(db, id));
    auto normalized = TESSELLAR_TRY(normalize_local_skill_input(input));
    TESSELLAR_TRY(ensure_local_slug_available(db, normalized.slug, id));
    const fs::path old_path = row.content_path;
    const fs::path new_path = core::tessellar_local_skill_path(root, normalized.slug);
    // A changed slug leads to a new path: from "notes" to "memo", both files exist until the
    // commit. With the same slug the file is replaced in place and nothing is to be removed later.
    const bool moved = !same_file_path(old_path, new_path);
    const std::string now = core::now_iso();
    TESSELLAR_TRY(write_markdown_body_atomically(new_path, normalized.markdown_body));
    auto transaction = core::sqlite::Transaction::begin(db);
    if (!transaction) return core::with_context(transaction.error(), "Unable to start local skill update transaction");
    {
      // Status and shadowing columns are reset here; reconcile_skill_shadowing runs on the stored
      // row once the block is done.
      auto update = db.prepare(
          "UPDATE skills SET slug = ?2, name = ?3, description = ?4, source_path = ?5, content_path = ?5, status = "
          "'active', status_reason = NULL, shadowed_by_skill_id = NULL, updated_at = ?6 WHERE id = ?1 AND "
          "source_kind = 'local'");
      auto done = update ? update->run_with(id, normalized.slug, normalized.name, normalized.description,
                                            new_path.string(), now)
                         : core::Outcome<void>(std::unexpected(update.error()));
      if (!done) {
        transaction->rollback();
        // Without the moved test, a failed update would delete the file that the rolled-back row
        // still names.
        if (moved && !file_held_by_other_row(db, new_path.string(), id)) remove_skill_file_in(root, new_path);
        return core::with_context(done.error(), fmt::format("Unable to update local skill {}", id));
      }
    }
    if (auto committed = transaction->commit(); !committed) {
      return core::with_context(committed.error(), "Unable to commit local skill update");
    }
    // The old file goes only after the commit; any earlier, and a failed commit would leave the
    // row pointing at a deleted file.
    if (moved) remove_skill_file_in(root, old_path);
  }
  TESSELLAR_TRY(reconcile_skill_shadowing(db));
  return get_skill(db, id);
}

core::Outcome<SkillDetail> delete_local_skill(const Connection& db, const fs::path& root, const std::string& id) {
  std::optional<SkillDetail> before;
  {
    auto lock = TESSELLAR_TRY(lock_local_skills(root));
    // The whole detail is read before anything is deleted, because it is also the answer to the
    // caller.
    auto detail = TESSELLAR_TRY(get_skill(db, id));
    if (detail.source_kind != "local") return std::unexpected(read_only(id));
    std::int64_t count = 0;
    {
      auto statement = db.prepare("SELECT COUNT(1) FROM skill_scope_bindings WHERE skill_id = ?1");
      // Starts as a success holding false, and each stage replaces it with its own result, so the
      // one check below catches a failure of prepare, bind or step.
      core::Outcome<bool> step = statement ? core::Outcome<bool>{} : std::unexpected(statement.error());
      if (step) {
        auto bound = statement->bind(1, id);
        step = bound ? statement->step() : std::unexpected(bound.error());
      }
      if (!step)
        return core::with_context(step.error(), fmt::format("Unable to query bindings for local skill {}", id));
      count = statement->column_int64(0);
    }
    // Bindings are not removed along with the skill. With two of them the call is refused, the
    // message says 2, and row and file remain as they were.
    if (count >= 1) {
      return core::failure(
          core::FailureCode::invalid,
          fmt::format("Local skill {} cannot be deleted while {} scope binding(s) still reference it.", id, count));
    }
    {
      auto statement = db.prepare("DELETE FROM skills WHERE id = ?1 AND source_kind = 'local'");
      auto done = statement ? statement->run_with(id) : core::Outcome<void>(std::unexpected(statement.error()));
      if (!done) return core::with_context(done.error(), fmt::format("Unable to delete local skill {}", id));
    }
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(root / "skills", error);
    const fs::path file = fs::weakly_canonical(detail.content_path, error);
    // A file outside the skills folder, or one that another local row names, is left alone and the
    // deletion still succeeds.
    if (!error && file.parent_path() == folder && !file_held_by_other_row(db, detail.content_path, id)) {
      fs::remove(file, error);
      if (error) {
        return core::failure(
            fmt::format("Local skill {} was removed from the catalog but its markdown file {} could not be deleted: {}",
                        id, detail.content_path, error.message()));
      }
    }
    before = std::move(detail);
  }
  TESSELLAR_TRY(reconcile_skill_shadowing(db));
  // The content of an optional is not moved implicitly on return, hence the explicit move.
  return std::move(*before);
}

// Changes the row and leaves the markdown file alone. The source_kind condition in the UPDATE
// repeats what local_row has checked, so an external row cannot be altered here.
core::Outcome<SkillDetail> set_local_skill_archived(const Connection& db, const std::string& id, bool archived) {
  auto row = TESSELLAR_TRY(local_row(db, id));
  auto statement = db.prepare(
      "UPDATE skills SET archived = ?2, status = 'active', status_reason = NULL, shadowed_by_skill_id = NULL, "
      "updated_at = ?3 WHERE id = ?1 AND source_kind = 'local'");
  auto done = statement ? statement->run_with(id, archived, core::now_iso())
                        : core::Outcome<void>(std::unexpected(statement.error()));
  if (!done)
    return core::with_context(done.error(), fmt::format("Unable to update archived state for local skill {}", id));
  TESSELLAR_TRY(reconcile_skill_shadowing(db));
  return get_skill(db, id);
}

}  // namespace tessellar::skills
