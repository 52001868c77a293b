#include "cache_dirs.hpp"

#include "qv/exception_flow.hpp"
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
  py::object code = py::getattr(error.value(), "errno", py::none());
  return !code.is_none() && code.equal(qv::lookup("errno", "ENOTEMPTY"));
}

}  // namespace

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
      rename(path, aside);
      moved_aside = true;
    }
    try {
      rename(built, path);
      landed = true;
    } catch (py::error_already_set& error) {
      if (!target_taken(error)) throw;
      // Another writer finished first with a complete cache: keep theirs.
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
