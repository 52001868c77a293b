#include "qv/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "qv/atomic_file.hpp"

namespace qv {
namespace {

// An empty owner-only file beside `path`, created exclusively; its name.
std::string make_staging_file(const std::string& path) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string staging = path + ".private" + std::to_string(::getpid()) + "-" + std::to_string(entropy());
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask may only take bits away; make the mode exactly 0600.
      const int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
      ::close(fd);
      if (error == 0) return staging;
      ::unlink(staging.c_str());
      raise_errno(error, path);
    }
    if (errno != EEXIST) raise_errno(errno, path);
  }
  raise_errno(EEXIST, path);
}

}  // namespace

void replace_private_file(const std::string& path, std::string_view content) {
  check_file_name(path);
  const std::string staging = make_staging_file(path);
  try {
    replace_file(staging, content);
  } catch (...) {
    ::unlink(staging.c_str());
    throw;
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(staging.c_str());
    raise_errno(error, path);
  }
  flush_folder(folder_of(path));  // the rename, as replace_file flushes its own
}

}  // namespace qv
