/*
 * Replaces files through a temporary sibling, reads files, compares paths and keeps a registry of
 * this process's temporary folders. A replacement goes through StagedFile::write, any appends,
 * close, replace and sync_directory in that order. Until the rename succeeds the temporary file
 * belongs to the StagedFile, and both abandon and the destructor unlink it. Failures travel as
 * SystemFailure values worded from an errno, which has to be taken before another call can change
 * it.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace tessellar::platform {
namespace fs = std::filesystem;

namespace {

// A multiset, because two TempFolder objects may name the same path: each destructor takes out one
// entry and the other stays registered.
struct TempFolders {
  std::mutex mutex;
  std::multiset<fs::path> open;
};
TempFolders& temp_folders() {
  static auto* kept = new TempFolders();  // used up to the process's last moment
  return *kept;
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

SystemFailure failure(std::string_view what, const fs::path& path, int error) {
  return {std::string(what) + ' ' + path.string(), errno_text(error)};
}

// The temporary name is unique within the process (counter) and across processes (pid); O_EXCL guards the rest.
fs::path temporary_path_for(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  fs::path temporary = path;
  // For /a/state.json, process 42 and counter 0 this gives /a/.state.json.tmp-42-0. It stays in
  // the target's directory because a rename cannot cross file systems.
  temporary.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)));
  return temporary;
}

// Gives 0 or an errno. A bare file name has an empty parent path, which stands for the current
// directory.
int sync_dir(const fs::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  FileDescriptor guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return errno;  // EINVAL: the file system cannot sync directories
  return guard.close();
}

}  // namespace

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int FileDescriptor::close() {
  const int fd = fd_;
  // Forgotten before the close, so that whatever close answers the destructor does not close the
  // number again; by then it may belong to another open file.
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A short write moves the start on: with 10 bytes and a write of 4, the next call begins at
    // byte 4 with 6 left. Empty input makes no call at all.
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

std::expected<StagedFile, SystemFailure> StagedFile::write(const fs::path& path, std::string_view bytes,
                                                           std::optional<fs::perms> perms, std::string_view kind) {
  // Such as "logs/" or an empty path, for which no sibling name could be formed.
  if (path.filename().empty())
    return std::unexpected(SystemFailure{"Unable to write " + path.string(), "not a file path"});

  // Stays 0666 when there are neither perms nor a regular file to replace; the umask then narrows
  // it, to 0644 under 022. exact_mode stays false so that fchmod does not undo that.
  mode_t mode = 0666;
  bool exact_mode = false;
  if (perms) {
    mode = static_cast<mode_t>(*perms & fs::perms::mask);
    exact_mode = true;
  } else {
    // Keep the mode of the file being replaced, so that an owner-only file does not widen on rewrite.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
      mode = existing.st_mode & 07777;
      exact_mode = true;
    }
  }

  fs::path temporary = temporary_path_for(path);
  // Created with the final mode at once, so the content is never readable more widely than intended.
  const int fd =
      ::open(temporary.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, exact_mode ? (mode & 0700) : mode);
  if (fd < 0) {
    const int error = errno;
    if (!kind.empty())
      return std::unexpected(SystemFailure{"Unable to write " + std::string(kind) + " temp file " + temporary.string(),
                                           errno_text(error)});
    return std::unexpected(failure("Unable to create temporary file for", path, error));
  }
  StagedFile staged(path, std::move(temporary), FileDescriptor(fd));
  // Set before the first step that can fail, since abandon chooses its wording by it.
  staged.kind_ = std::string(kind);
  // The open asked for the owner's bits only (0640 became 0600) and was subject to the umask. This
  // sets the whole mode while the file is still empty.
  if (exact_mode && ::fchmod(staged.fd_.get(), mode) != 0) return staged.abandon("Unable to set permissions of", errno);
  if (int error = write_all(staged.fd_.get(), bytes)) return staged.abandon("Unable to write", error);
  if (::fsync(staged.fd_.get()) != 0) return staged.abandon("Unable to sync", errno);
  return staged;
}

StagedFile::StagedFile(fs::path path, fs::path temporary, FileDescriptor fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      staged_(std::exchange(other.staged_, false)),
      kind_(std::move(other.kind_)) {}

StagedFile::~StagedFile() {
  if (staged_) ::unlink(temporary_.c_str());
}

// Takes the error as a number because closing and unlinking here may change errno. After it the
// object holds neither a descriptor nor a file, so the destructor has nothing left to do.
std::unexpected<SystemFailure> StagedFile::abandon(std::string_view what, int error) {
  fd_.reset();
  if (std::exchange(staged_, false)) ::unlink(temporary_.c_str());
  if (!kind_.empty()) {
    // The wording depends on this exact text, which replace passes; the two must change together.
    const bool moving = what == "Unable to replace";
    return std::unexpected(SystemFailure{
        moving ? "Unable to move " + kind_ + " temp file " + temporary_.string() + " into place at " + path_.string()
               : "Unable to write " + kind_ + " temp file " + temporary_.string(),
        errno_text(error)});
  }
  return std::unexpected(failure(what, path_, error));
}

std::expected<void, SystemFailure> StagedFile::append(std::string_view bytes) {
  if (int error = write_all(fd_.get(), bytes)) return abandon("Unable to write", error);
  return {};
}

std::expected<void, SystemFailure> StagedFile::close() {
  if (int error = fd_.close()) return abandon("Unable to write", error);
  return {};
}

std::expected<void, SystemFailure> StagedFile::replace() {
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return abandon("Unable to replace", errno);
  staged_ = false;
  return {};
}

std::expected<void, SystemFailure> StagedFile::sync_directory() const {
  // The rename is only durable once the directory entry is on disk.
  if (int error = sync_dir(path_.parent_path())) {
    // Does not go through abandon: the rename has happened, the target holds the new bytes and
    // there is no temporary file to remove.
    return std::unexpected(failure("Unable to sync the directory of", path_, error));
  }
  return {};
}

namespace {

// Close comes before the rename so that a write error reported only at close still finds the old
// target in place.
std::expected<void, SystemFailure> put_in_place(std::expected<StagedFile, SystemFailure> staged) {
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto closed = staged->close(); !closed) return closed;
  if (auto replaced = staged->replace(); !replaced) return replaced;
  return staged->sync_directory();
}

}  // namespace

std::expected<void, SystemFailure> atomic_write_file(const fs::path& path, std::string_view bytes,
                                                     std::optional<fs::perms> perms) {
  return put_in_place(StagedFile::write(path, bytes, perms));
}

std::expected<void, SystemFailure> atomic_write_named_file(const fs::path& path, std::string_view bytes,
                                                           std::string_view kind) {
  return put_in_place(StagedFile::write(path, bytes, std::nullopt, kind));
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<fs::path> path_below(const fs::path& path, const fs::path& root) {
  const fs::path normal_path = path.lexically_normal();
  const fs::path normal_root = root.lexically_normal();
  auto p = normal_path.begin();
  // Path /a/b/../d/e with root /a/d/ becomes /a/d/e; the root yields "/", "a", "d" and an empty
  // last part, which leaves p at "e".
  for (auto r = normal_root.begin(); r != normal_root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == normal_path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != normal_path.end(); ++p) rest /= *p;
  return rest;
}

bool path_lies_within(const fs::path& path, const fs::path& root) {
  return path_below(path, root).has_value();
}

bool resolved_path_lies_within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // The root is resolved as well: if it were itself reached through a link, a resolved path would
  // not begin with it.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path real_path = fs::weakly_canonical(path, ec);
  return !ec && path_lies_within(real_path, real_root);
}

std::expected<std::string, SystemFailure> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("Unable to read", path, errno));
  FileDescriptor file(fd);

  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("Unable to read", path, errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

std::expected<void, SystemFailure> ensure_private_dir(const fs::path& path) {
  std::error_code ec;
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // Missing parents get the default permissions; only the last directory is made private.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(SystemFailure{"Unable to create directory " + parent.string(), ec.message()});
  }
  // Made with 0700 at once; chmod afterwards also tightens a directory that already existed.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(failure("Unable to create directory", path, errno));
  }
  struct stat status {};
  // EEXIST is also the answer for a plain file, so the type is checked before any chmod. stat
  // follows a link, so a link to a directory is accepted.
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(failure("Unable to create directory", path, errno));
  if (!S_ISDIR(status.st_mode))
    return std::unexpected(SystemFailure{"Unable to create directory " + path.string(), "not a directory"});
  if ((status.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(failure("Unable to restrict permissions of", path, errno));
  }
  return {};
}

// Only registers the path; making the folder is left to the caller.
TempFolder::TempFolder(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(temp_folders().mutex);
  temp_folders().open.insert(path_);
}

TempFolder::~TempFolder() {
  {
    std::lock_guard lock(temp_folders().mutex);
    auto& open = temp_folders().open;
    // Erased through the iterator, since erasing by value would drop the entries of other
    // TempFolder objects with the same path.
    if (auto it = open.find(path_); it != open.end()) open.erase(it);
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void remove_temp_folders() {
  std::lock_guard lock(temp_folders().mutex);
  // The entries stay registered. A TempFolder destroyed later still finds its own, and removing a
  // folder that is already gone is no error.
  for (const auto& path : temp_folders().open) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

}  // namespace tessellar::platform
