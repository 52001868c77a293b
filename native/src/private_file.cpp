#include "qv/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "qv/atomic_file.hpp"  // raise_errno

namespace qv {
namespace {

constexpr mode_t kOthersBits = 077;

// 0 when `path` (not followed through a link) is private now or is not this
// user's to change; else the errno of the failed change. `descend`: it is a
// folder of this user's, whose entries are this user's to look at.
int restrict_entry(const std::string& path, bool& descend) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  const bool mine = st.st_uid == ::geteuid();
  descend = mine && S_ISDIR(st.st_mode);
  if (!mine || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) || (st.st_mode & kOthersBits) == 0) return 0;
  return ::chmod(path.c_str(), st.st_mode & 07777 & ~kOthersBits) == 0 ? 0 : errno;
}

int restrict_tree(const std::string& folder, std::string& failed) {
  bool descend = false;
  if (const int error = restrict_entry(folder, descend)) {
    failed = folder;
    return error;
  }
  if (!descend) return 0;
  std::error_code listing;
  for (std::filesystem::directory_iterator entries(folder, listing), end; !listing && entries != end;
       entries.increment(listing))
    if (const int error = restrict_tree(entries->path().string(), failed)) return error;
  if (listing) {
    failed = folder;
    return listing.value();
  }
  return 0;
}

}  // namespace

void restrict_to_owner(const std::string& folder) {
  std::string failed;
  if (const int error = restrict_tree(folder, failed)) raise_errno(error, failed);
}

}  // namespace qv
