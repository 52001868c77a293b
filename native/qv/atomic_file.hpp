// Replacing a file's whole content so that no reader and no crash ever sees it
// half written.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qv {
namespace py = pybind11;

// Writes `content` to a new file beside `path`, flushes it to disk, renames
// it over `path` and flushes the folder: the file holds either its old content
// or all of the new one, and a write that returned survives a power cut.
// The replaced file's permission bits are kept; a new file gets 0666 less the
// umask, as a plain open would. A symlink is written through: its target (the
// end of a chain of links) is replaced so, and the link stays. Something at
// `path` that is not a regular file (a device, a FIFO, a socket) is never
// replaced: FileExistsError, and IsADirectoryError for a folder. Failures
// raise the host's OSError subclass for the errno, naming `path`, and leave no
// temporary file behind. (qv::replace_private_file, private_file.hpp, is the
// same replacement for a file only its owner may read.)
void replace_file(const std::string& path, std::string_view content);

// The file replace_file(path, ...) would replace: `path`, or the end of the
// chain of symlinks it names (which may not exist yet). Raises as replace_file
// for something that is not a regular file, so a caller can refuse a path
// before it starts work whose result goes there.
std::string replacement_target(const std::string& path);

// The bytes of a path as the host hands them to the system, `os.fsencode(path)`:
// a text, bytes or a path object, a surrogate-escaped name included. The host's
// function is read when called, so it stays the one rule for what a name is.
std::string fs_encoded(py::handle path);

// The folder holding `path` ("." for a bare name).
std::string folder_of(const std::string& path);

// Flushes a folder's entries to disk, so that a rename or a new file in it
// survives a power cut. A file system that cannot flush a folder (EINVAL)
// counts as flushed; any other failure raises the host's OSError naming the
// folder. The second form needs no interpreter lock and returns 0 or errno.
void flush_folder(const std::string& folder);
int flush_folder_without_gil(const std::string& folder);

// Flushes a file's content to disk, so that a rename that makes it part of
// something (a committed step, an installed cache) cannot outlive it after a
// power cut. Raises the host's OSError naming the file.
void flush_file(const std::string& path);

// Flushes a folder built beside its place before it is renamed there: every
// regular file under it, then the entries of each folder, deepest first, the
// folder itself last. After a power cut the renamed folder then holds what
// was built, never an empty or a missing file. Symbolic links are not
// followed. Raises the host's OSError naming the file or folder that failed;
// a file system that cannot flush a folder counts as flushed, as above.
void flush_tree(const std::string& folder);

// Writes all of `content` to `fd`, retrying short writes and interrupted
// calls: 0, or the errno of the write that failed. Needs no interpreter lock.
int write_all(int fd, std::string_view content);

// Raises the host's OSError subclass for `error` (an errno), naming `path`, as
// the host's own file calls do.
[[noreturn]] void raise_errno(int error, const std::string& path);

// Raises ValueError("embedded null byte"), as the host's `open` does, when
// `path` holds a NUL byte: the system would end the name there and write
// another file. replace_file checks its path so; callers check earlier when
// they change something before writing.
void check_file_name(std::string_view path);

}  // namespace qv
