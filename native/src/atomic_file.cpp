#include "qv/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>

#include "qv/private_file.hpp"
#include "qv/python.hpp"
#include "qv/thread_end.hpp"

namespace qv {
namespace {

// A fresh file beside `path`, created exclusively so that two writers never
// share one; returns its descriptor or -1 with errno set. Its name is hidden
// (".<name>.tmp<pid>-<n>"): one left by a writer killed before its rename is
// not taken for a file of the folder's own by whatever lists it.
int open_temporary(const std::string& path, std::string& temporary, mode_t mode) {
  const std::filesystem::path whole(path);
  const std::string hidden = (whole.parent_path() / ("." + whole.filename().string())).string();
  std::random_device entropy;
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary = hidden + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(entropy());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Not an errno: the path names something that is neither a regular file nor a folder.
constexpr int kNotRegular = -1;
// Links followed before giving up, as the system's own limit for a path.
constexpr int kMaxLinks = 40;

// The file the content goes to (see replacement_target); 0, kNotRegular or errno.
int resolve_target(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat found {};
    if (::lstat(target.c_str(), &found) != 0) return errno == ENOENT ? 0 : errno;  // ENOENT: a new file
    if (S_ISREG(found.st_mode)) return 0;
    if (S_ISDIR(found.st_mode)) return EISDIR;
    if (!S_ISLNK(found.st_mode)) return kNotRegular;
    std::string link(static_cast<size_t>(found.st_size > 0 ? found.st_size : 255) + 1, '\0');
    const ssize_t size = ::readlink(target.c_str(), link.data(), link.size());
    if (size < 0) return errno;
    if (static_cast<size_t>(size) >= link.size()) return ENAMETOOLONG;  // changed while it was read
    link.resize(static_cast<size_t>(size));
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    target = (link.empty() || link.front() == '/' || folder.empty()) ? link : (folder / link).string();
  }
  return ELOOP;
}

[[noreturn]] void raise_for(int error, const std::string& path) {
  if (error == kNotRegular) {
    py::object name = checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    py::object raised = checked(PyObject_CallFunction(PyExc_FileExistsError, "isO", EEXIST,
                                                      "exists and is not a regular file", name.ptr()));
    PyErr_SetObject(PyExc_FileExistsError, raised.ptr());
    throw py::error_already_set();
  }
  raise_errno(error, path);
}

// The whole replacement, run without the interpreter lock; 0, kNotRegular or errno. `owner_only`: the file
// ends with mode 0600, else with the replaced file's mode.
int replace_without_gil(const std::string& path, std::string_view content, bool owner_only) {
  // A symlink stays a symlink: the content replaces its target, and the temporary file is made beside the
  // target so that the rename stays within one file system.
  std::string target;
  if (const int refused = resolve_target(path, target)) return refused;
  std::string temporary;
  const int fd = open_temporary(target, temporary, owner_only ? kPrivateFileMode : 0666);
  if (fd < 0) return errno;

  // The mode is set before any content is written. The umask may only have taken bits away from a private
  // one, which is made exactly 0600.
  struct stat existing {};
  int error = 0;
  if (owner_only) {
    if (::fchmod(fd, kPrivateFileMode) != 0) error = errno;
  } else if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    error = errno;
  }
  if (error == 0) error = write_all(fd, content);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself is durable only once the folder is flushed: a write
  // that reported success must survive a power cut.
  return flush_folder_without_gil(folder_of(target));
}

}  // namespace

std::string folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

int flush_folder_without_gil(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (error == EINVAL) error = 0;  // a file system that cannot flush a folder
  return error;
}

void flush_folder(const std::string& folder) {
  const int error = without_gil([&] { return flush_folder_without_gil(folder); });
  if (error != 0) raise_errno(error, folder);
}

namespace {

int flush_file_without_gil(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// flush_tree without the interpreter lock: 0, or the errno of the first
// failure with the path it met in `failed`.
int flush_tree_without_gil(const std::string& folder, std::string& failed) {
  std::error_code listing;
  for (std::filesystem::directory_iterator entries(folder, listing), end; !listing && entries != end;
       entries.increment(listing)) {
    const std::string path = entries->path().string();
    std::error_code kind;
    const std::filesystem::file_status status = entries->symlink_status(kind);
    int error = 0;
    if (kind) {
      error = kind.value();
      failed = path;
    } else if (std::filesystem::is_directory(status)) {
      error = flush_tree_without_gil(path, failed);
    } else if (std::filesystem::is_regular_file(status)) {
      error = flush_file_without_gil(path);
      if (error != 0) failed = path;
    }
    if (error != 0) return error;
  }
  if (listing) {
    failed = folder;
    return listing.value();
  }
  const int error = flush_folder_without_gil(folder);
  if (error != 0) failed = folder;
  return error;
}

}  // namespace

void flush_file(const std::string& path) {
  const int error = without_gil([&] { return flush_file_without_gil(path); });
  if (error != 0) raise_errno(error, path);
}

void flush_tree(const std::string& folder) {
  std::string failed;
  const int error = without_gil([&] { return flush_tree_without_gil(folder, failed); });
  if (error != 0) raise_errno(error, failed);
}

int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

void raise_errno(int error, const std::string& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

std::string fs_encoded(py::handle path) { return lookup("os", "fsencode")(path).cast<std::string>(); }

void check_file_name(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw py::error_already_set();
  }
}

namespace {

// replace_file and replace_private_file.
void replace(const std::string& path, std::string_view content, bool owner_only) {
  check_file_name(path);
  const int error = without_gil([&] { return replace_without_gil(path, content, owner_only); });
  if (error != 0) raise_for(error, path);
}

}  // namespace

void replace_file(const std::string& path, std::string_view content) { replace(path, content, false); }

void replace_private_file(const std::string& path, std::string_view content) { replace(path, content, true); }

std::string replacement_target(const std::string& path) {
  check_file_name(path);
  std::string target;
  if (const int refused = resolve_target(path, target)) raise_for(refused, path);
  return target;
}

}  // namespace qv
