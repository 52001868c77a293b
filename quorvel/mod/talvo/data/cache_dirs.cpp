#include "cache_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "qv/atomic_file.hpp"
#include "qv/exception_flow.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace cache_dirs {
namespace {

py::object os_path(const char* name) { return qv::lookup("os.path", name); }

void remove_tree(py::handle folder) {
  qv::lookup("shutil", "rmtree")(folder, py::arg("ignore_errors") = true);
}

// A rename refused because the target is already there (a non-empty directory
// gives ENOTEMPTY on POSIX, FileExistsError elsewhere).
bool target_taken(py::error_already_set& error) {
  if (error.matches(PyExc_FileExistsError)) return true;
  if (!error.matches(PyExc_OSError)) return false;
  py::object code = qv::getattr_or(error.value(), "errno", py::none());
  return !code.is_none() && code.equal(qv::lookup("errno", "ENOTEMPTY"));
}

enum class Swap { Done, NothingThere, Unsupported };

// Puts the folder `built` at `path` and the one that was at `path` at
// `built`, in one step: a reader finds the old folder or the new one at
// `path`, never nothing. Nothing moves when `path` is gone meanwhile or the
// file system cannot swap two names.
Swap swap_folders(const std::string& built, const std::string& path) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return Swap::Done;
  const int error = errno;
  if (error == ENOENT) return Swap::NothingThere;
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) qv::raise_errno(error, path);
#endif
  return Swap::Unsupported;
}

// What is at a path: the folder's device, inode and change time (a folder
// renamed or swapped in has another inode, and a new change time should an
// inode be used again), or nothing.
struct Mark {
  bool there = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t ctime_s = 0, ctime_ns = 0;

  bool operator==(const Mark&) const = default;
};

Mark mark_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

py::object read_unreplaced(py::handle path, const std::function<py::object()>& read) {
  const std::string target = qv::fs_encoded(path);
  for (;;) {
    const Mark before = mark_of(target);
    try {
      py::object got = read();
      if (mark_of(target) == before) return got;
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error) || mark_of(target) == before) throw;
    }
    // Replaced while it was read: what was read may mix the two caches.
  }
}

bool install(py::handle path, bool replace, const std::function<void(py::handle rootdir)>& build) {
  py::object rename = qv::lookup("os", "rename");
  py::object parent = os_path("dirname")(os_path("abspath")(path));
  py::object name = os_path("basename")(path);
  // One scratch folder per writer: two processes never build in the same place.
  py::object scratch = qv::lookup("tempfile", "mkdtemp")(py::arg("prefix") = py::str(".") + name + py::str(".tmp-"),
                                                         py::arg("dir") = parent);
  py::object built = os_path("join")(scratch, "new");
  py::object aside = os_path("join")(scratch, "old");
  bool landed = false;
  bool moved_aside = false;
  try {
    build(built);
    if (replace && qv::is_true(os_path("lexists")(path))) {
      // The old cache leaves for the scratch folder as the new one comes in.
      switch (swap_folders(qv::fs_encoded(built), qv::fs_encoded(path))) {
        case Swap::Done:
          landed = true;
          break;
        case Swap::NothingThere:
          break;
        case Swap::Unsupported:
          // In two steps: a reader in between finds no cache and fetches one.
          rename(path, aside);
          moved_aside = true;
          break;
      }
    }
    if (!landed) {
      try {
        rename(built, path);
        landed = true;
      } catch (py::error_already_set& error) {
        if (!target_taken(error)) throw;
        // Another writer finished first with a complete cache: keep theirs.
      }
    }
  } catch (...) {
    // The old cache goes back rather than leaving nothing at all.
    if (moved_aside && !landed && !qv::is_true(os_path("lexists")(path))) {
      try { rename(aside, path); } catch (py::error_already_set&) {}
    }
    remove_tree(scratch);
    throw;
  }
  remove_tree(scratch);
  return landed;
}

void raise_damaged(py::error_already_set& cause, const char* what, py::handle path) {
  py::str text = py::str("{} cache {} is incomplete or unreadable; remove it and it will be fetched again")
                     .format(what, path);
  qv::raise_from(PyExc_OSError, text.cast<std::string>(), cause);
}

}  // namespace cache_dirs
