#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_failure.hpp"

namespace tessellar::platform {

// Replaces `path` with `bytes` so that readers see the old or the new content, never a part: a temporary file
// beside the target is written, synced and renamed over it, then the directory is synced. Without `perms` an
// existing target keeps its permission bits (a new one gets the usual 0666 less umask). On failure the temporary
// file is removed and the target is left as it was.
std::expected<void, SystemFailure> atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                                                     std::optional<std::filesystem::perms> perms = std::nullopt);
// The same, its failures naming the temporary file as a `kind` file: "Unable to write {kind} temp file {temporary}"
// while it is made, "Unable to move {kind} temp file {temporary} into place at {path}" at the rename.
std::expected<void, SystemFailure> atomic_write_named_file(const std::filesystem::path& path, std::string_view bytes,
                                                           std::string_view kind);

// Whether anything is at `path`; a path that cannot be examined counts as absent.
bool path_exists(const std::filesystem::path& path);

// The part of `path` below `root` (empty when they are the same), compared component by component once both are
// made lexically normal, so ".." cannot climb out and "/a/bc" is not below "/a/b"; none when `path` is not `root`
// or below it. Symbolic links are not followed: use `resolved_path_lies_within` where they must be.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `path` is `root` or lies below it, compared as `path_below` does.
bool path_lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The same with every symbolic link in both resolved (missing trailing parts are taken as they stand); a path
// that cannot be resolved lies nowhere.
bool resolved_path_lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The whole file as bytes.
std::expected<std::string, SystemFailure> read_file(const std::filesystem::path& path);

// Creates the directory (and missing parents) and leaves it open to the owner only (0700).
std::expected<void, SystemFailure> ensure_private_dir(const std::filesystem::path& path);

// A temporary folder of this process: removed with everything in it when it goes out of scope, or by
// remove_temp_folders when the process ends first.
class TempFolder {
 public:
  explicit TempFolder(std::filesystem::path path);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// For shutdown: removes every TempFolder still in scope.
void remove_temp_folders();

// An open file descriptor, closed when it goes out of scope; a negative one holds nothing.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held (its error ignored) and holds `fd` instead.
  void reset(int fd = -1);
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports close's own error (0 for none), which is where some file systems report a failed write.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, going on after short writes and interruptions: 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

// atomic_write_file in steps, for a caller that must add the last bytes while its readers and writers wait (a log
// whose appends go on while the bulk is written): the temporary file is written and synced first, may then be added
// to, and is renamed over the target; one that was not put in place is removed when it goes.
class StagedFile {
 public:
  // Creates the temporary file beside `path` (permissions as atomic_write_file gives them), writes `bytes` to it
  // and syncs it. It is open for appends and reads.
  // A `kind` words its failures as atomic_write_named_file's.
  static std::expected<StagedFile, SystemFailure> write(const std::filesystem::path& path, std::string_view bytes,
                                                        std::optional<std::filesystem::perms> perms = std::nullopt,
                                                        std::string_view kind = {});
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // More bytes after the synced ones; as durable as appends to the target would have been.
  std::expected<void, SystemFailure> append(std::string_view bytes);
  // Closes it now, reporting close's own error.
  std::expected<void, SystemFailure> close();
  // Renames it over the target.
  std::expected<void, SystemFailure> replace();
  // Syncs the target's directory, so that the rename outlasts a crash.
  std::expected<void, SystemFailure> sync_directory() const;
  // The descriptor, still open for appends and reads of what is now the target.
  FileDescriptor release_descriptor() { return std::move(fd_); }

 private:
  StagedFile(std::filesystem::path path, std::filesystem::path temporary, FileDescriptor fd);
  std::unexpected<SystemFailure> abandon(std::string_view what, int error);

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  FileDescriptor fd_;
  bool staged_ = true;  // the temporary file is there to remove
  std::string kind_;
};

}  // namespace tessellar::platform
