// Replacing a file's whole content so that no reader and no crash ever sees it
// half written.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qv {
namespace py = pybind11;

// Writes `content` to a new file beside `path`, flushes it to disk and renames
// it over `path`: the file holds either its old content or all of the new one.
// The replaced file's permission bits are kept; a new file gets 0666 less the
// umask, as a plain open would. Failures raise the host's OSError subclass for
// the errno, naming `path`, and leave no temporary file behind.
void replace_file(const std::string& path, std::string_view content);

}  // namespace qv
