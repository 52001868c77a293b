// Files and folders only their owner may read: tokens, credentials, the
// records of a live account.
#pragma once
#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv {
namespace py = pybind11;

// The modes of what only its owner may read and write.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

// As replace_file, but the file ends with mode 0600 whatever it had before
// and whatever the umask, and its content is never readable by anyone else,
// not even for a moment: the temporary that takes the content is made 0600
// before anything is written to it. Failures raise as replace_file's.
// (Defined beside replace_file, in atomic_file.cpp.)
void replace_private_file(const std::string& path, std::string_view content);

// Takes the group's and others' permission bits off `folder` and off every
// folder and regular file under it that this process's user owns, so that a
// folder made while such bits were given becomes its owner's alone. What
// another user owns is left as it is, a folder with all it holds; symbolic
// links are not followed, and nothing that is already private is touched.
// Raises the host's OSError naming the entry whose change failed.
void restrict_to_owner(const std::string& folder);

}  // namespace qv
