// Replacing a file that only its owner may read (tokens, credentials), whole
// and atomically.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qv {
namespace py = pybind11;

// As replace_file, but the file ends with mode 0600 whatever it had before,
// and its content is never readable by anyone else, not even for a moment: a
// private staging file beside `path` takes the content first (replace_file
// keeps its 0600 bits) and is then renamed over `path`. Failures raise the
// host's OSError subclass for the errno and leave `path` and no staging file
// behind.
void replace_private_file(const std::string& path, std::string_view content);

}  // namespace qv
