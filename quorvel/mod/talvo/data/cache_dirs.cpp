#include "cache_dirs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "qv/atomic_file.hpp"
#include "qv/exception_flow.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/thread_end.hpp"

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

// A writer's scratch folder (".<name>.tmp-<random>" beside the cache), held
// locked while the writer builds in it. The kernel drops the lock with the
// process, so a scratch folder whose lock can be taken was left by a writer
// that was killed, and the next install removes it. Where the file system
// has no such locks the folder goes unlocked, and no install removes it.
class Scratch {
 public:
  Scratch(py::handle parent, py::handle name) {
    py::object mkdtemp = qv::lookup("tempfile", "mkdtemp");
    for (int attempt = 0;; ++attempt) {
      folder_ = mkdtemp(py::arg("prefix") = py::str(".") + name + py::str(".tmp-"), py::arg("dir") = parent);
      if (hold(qv::fs_encoded(folder_))) return;
      // Another install took it for a killed writer's before it was locked,
      // and removes it.
      remove_tree(folder_);
      if (attempt == kAttempts) qv::raise(PyExc_OSError, "cannot lock a scratch folder beside the cache");
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Closing the descriptor releases the lock.
  ~Scratch() {
    if (fd_ >= 0) ::close(fd_);
  }

  const py::object& folder() const { return folder_; }

 private:
  static constexpr int kAttempts = 16;

  // Whether `path` is this writer's: locked (where locks exist) and still the
  // folder mkdtemp made, not one removed meanwhile.
  bool hold(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    const bool taken = ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat held {}, named {};
    if (!taken && ::fstat(fd_, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return true;
    ::close(fd_);
    fd_ = -1;
    return false;
  }

  py::object folder_;
  int fd_ = -1;
};

// Removes the scratch folders beside the cache that killed writers left: the
// old cache a swap moved out, or a half-built one. A folder whose writer is
// still at work is locked and stays. A leftover that cannot be removed is left
// for a later install: it does not keep this one from landing.
void remove_abandoned_scratch(py::handle parent, py::handle name) {
  const std::string folder = qv::fs_encoded(parent);
  const std::string prefix = qv::fs_encoded(py::str(".") + name + py::str(".tmp-"));
  std::error_code listing;
  for (std::filesystem::directory_iterator entries(folder, listing), end; !listing && entries != end;
       entries.increment(listing)) {
    const std::string entry = entries->path().filename().string();
    if (!entry.starts_with(prefix)) continue;
    const std::string path = entries->path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_tree(qv::lookup("os", "fsdecode")(py::bytes(path)));
    ::close(fd);
  }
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
  remove_abandoned_scratch(parent, name);
  // One scratch folder per writer: two processes never build in the same place.
  const Scratch scratch(parent, name);
  py::object built = os_path("join")(scratch.folder(), "new");
  py::object aside = os_path("join")(scratch.folder(), "old");
  bool landed = false;
  bool moved_aside = false;
  try {
    build(built);
    // What was built is on disk before its name is: after a power cut the
    // cache at `path` is the old one or the whole new one, never one with
    // empty chunks that every start would refuse.
    qv::flush_tree(qv::fs_encoded(built));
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
    // The new name itself, before the old cache is removed.
    if (landed) qv::flush_folder(qv::fs_encoded(parent));
  } catch (qv::ThreadEnd&) {
    qv::on_thread_end();  // nothing is put back through a host that is gone, as after a kill
  } catch (...) {
    // The old cache goes back rather than leaving nothing at all.
    if (moved_aside && !landed && !qv::is_true(os_path("lexists")(path))) {
      try { rename(aside, path); } catch (py::error_already_set&) {}
    }
    remove_tree(scratch.folder());
    throw;
  }
  remove_tree(scratch.folder());
  return landed;
}

void raise_damaged(py::error_already_set& cause, const char* what, py::handle path) {
  py::str text = py::str("{} cache {} is incomplete or unreadable; remove it and it will be fetched again")
                     .format(what, path);
  qv::raise_from(PyExc_OSError, text.cast<std::string>(), cause);
}

}  // namespace cache_dirs
