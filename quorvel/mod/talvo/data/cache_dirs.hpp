// Writing a cache directory so that readers only ever see a complete one, and
// telling a damaged cache apart from a missing one. Shared by the stores whose
// caches are fetched from the data service.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace cache_dirs {
namespace py = pybind11;

// Builds the cache with `build(rootdir)` in a fresh temporary directory beside
// `path` and renames it to `path`. When `replace` is false and another writer
// put a cache there first, ours is dropped and theirs stays (true is returned
// only when ours landed). When `replace` is true the new cache and the old one
// swap places in one step, and the old one is removed from where it went; on
// a file system that cannot swap two names, the old cache is moved aside
// first. Any failure removes what was built and raises: a failed write never
// leaves anything at `path`. Every file and folder built is flushed to disk
// before the rename or swap, and the folder holding `path` after it, so a
// power cut leaves the old cache or the whole new one. The scratch folders
// (".<name>.tmp-*") of writers killed while installing are removed first.
bool install(py::handle path, bool replace, const std::function<void(py::handle rootdir)>& build);

// What `read()` gives, read again while the folder at `path` was replaced as
// it ran (what it gave, or the error it raised, may mix the old cache with
// the new one): a reader meets the old cache or the new one, never a mix.
// Only a read that met a replacement is made again; any other error of it
// reaches the caller.
py::object read_unreplaced(py::handle path, const std::function<py::object()>& read);

// Raises OSError naming `path` as an incomplete or unreadable cache of `what`
// and asking for its removal, with the caught error as its cause.
[[noreturn]] void raise_damaged(py::error_already_set& cause, const char* what, py::handle path);

}  // namespace cache_dirs
