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
// only when ours landed). When `replace` is true the old cache is moved aside
// first and removed once the new one is in place. Any failure removes what was
// built and raises: a failed write never leaves anything at `path`.
bool install(py::handle path, bool replace, const std::function<void(py::handle rootdir)>& build);

// Raises OSError naming `path` as an incomplete or unreadable cache of `what`
// and asking for its removal, with the caught error as its cause.
[[noreturn]] void raise_damaged(py::error_already_set& cause, const char* what, py::handle path);

}  // namespace cache_dirs
