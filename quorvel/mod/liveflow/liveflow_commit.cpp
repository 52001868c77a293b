// A step's book, trade-log lines and completion, made durable together.
//
// The persist folder keeps the committed state where the engine, ZqPaper and
// the platform look for it: the engine's state files ("portfolio", "broker"),
// "trade_logs" and "__attrs__". A step never writes there directly:
//
//   get_task_async   builds ".step.new" (copies of the committed state files
//                    and the step's intent "__step__": its time, the last run
//                    time before it, whether a broker is bound, the committed
//                    length of the trade log), renames it to ".step", then
//                    records the step's time in "__attrs__" as before.
//   run_one          points the engine at ".step": it restores from there,
//                    persists there, and the live mod appends the step's
//                    trade-log lines there.
//   commit           renames ".step" to ".step.commit" (the commit point),
//                    then applies it: the state files replace the committed
//                    ones, the new lines are appended to "trade_logs" after
//                    cutting it back to its committed length, "__attrs__" gets
//                    the step's time, and the folder is removed. Applying again
//                    gives the same result, so a kill while applying is redone.
//
// Each commit also notes in "__attrs__" whether a book was ever committed
// ("state_saved"): a run that last ran but has no portfolio file lost it,
// unless every step it ran failed. Folders of older versions lack the key and
// count as saved once they last ran.
//
// A step that raised commits its time alone (it counts as run) and keeps the
// previous book and trade log. At recovery (construction) a ".step.commit" is
// applied; a ".step" is a step that did not commit. A paper step's folder is
// dropped and its time taken back, so it runs again from the committed state
// (its broker is simulated). A live step's orders may have reached the broker:
// it is not run again, its time stays recorded, the recovery warns naming it,
// and the broker's cash and positions (sync_trade_api) stay the truth.
//
// The run holds an exclusive flock on its persist folder for the life of its
// service; the kernel drops it with the process, so a killed run leaves no
// stale lock, and a second run of the same folder is refused before it writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "liveflow_parts.hpp"
#include "qv/atomic_file.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace liveflow {
namespace {

constexpr const char* kOpening = ".step.new";
constexpr const char* kOpen = ".step";
constexpr const char* kCommitted = ".step.commit";
constexpr const char* kIntent = "__step__";
constexpr const char* kTradeLogs = "trade_logs";
constexpr const char* kAttrs = "__attrs__";

py::object fs_text(const std::string& path) { return qv::lookup("os", "fsdecode")(py::bytes(path)); }

std::string folder_of(py::handle self) { return qv::fs_encoded(qv::get<"persist_path">(self)); }

std::string join(const std::string& folder, const char* name) { return folder + "/" + name; }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    qv::raise_errno(errno, path);
  }
  std::string content;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      qv::raise_errno(error, path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

void sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) qv::raise_errno(errno, path);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) qv::raise_errno(error, path);
}

void sync_folder(const std::string& path) { sync_path(path, O_RDONLY | O_DIRECTORY); }

// Writes a file of the step's own folder, flushed to disk when asked. Nothing
// reads that folder before it is renamed into place, so the file needs no
// rename of its own; one flush of the folder before the rename covers every
// entry.
void write_file(const std::string& path, std::string_view content, bool flush) {
  qv::check_file_name(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) qv::raise_errno(errno, path);
  int error = qv::write_all(fd, content);
  if (error == 0 && flush && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) qv::raise_errno(error, path);
}

std::uint64_t inode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) qv::raise_errno(errno, path);
  return static_cast<std::uint64_t>(st.st_ino);
}

void remove_tree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) qv::raise_errno(error.value(), path);
}

// Cuts the file back to `base` bytes (when it is longer) and appends
// `content`, flushed to disk: applying the same lines twice leaves them once.
void append_at(const std::string& path, std::uint64_t base, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) qv::raise_errno(errno, path);
  int error = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) error = errno;
  std::uint64_t end = error == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (error == 0 && end > base) {
    if (::ftruncate(fd, static_cast<off_t>(base)) != 0) error = errno;
    end = base;
  }
  if (error == 0 && ::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) error = errno;
  if (error == 0) error = qv::write_all(fd, content);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error != 0) qv::raise_errno(error, path);
}

// The file's size and whether it ends with a line end (or is empty or missing).
std::pair<std::uint64_t, bool> size_and_line_end(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {0, true};
    qv::raise_errno(errno, path);
  }
  struct stat st;
  char last = '\n';
  int error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (error == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) error = errno ? errno : EIO;
  ::close(fd);
  if (error != 0) qv::raise_errno(error, path);
  return {static_cast<std::uint64_t>(st.st_size), last == '\n'};
}

// Where the step's lines go in the trade log: after its last complete line.
// A last line without a line end that parses is complete (a line end goes
// before the new lines); one that does not is an append cut short by a crash
// before commits existed, dropped when the new lines are written.
struct LogEnd {
  std::uint64_t base = 0;
  bool separate = false;
  std::string torn;
};

LogEnd trade_log_end(const std::string& path) {
  LogEnd end;
  auto [size, ends_a_line] = size_and_line_end(path);
  end.base = size;
  if (ends_a_line) return end;  // the usual case: the log is not read
  std::optional<std::string> text = read_file(path);
  if (!text || text->empty()) return LogEnd{};
  end.base = text->size();
  const size_t line_start = text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1;
  std::string tail = text->substr(line_start);
  try {
    globals.get<"json">().attr(qv::name<"loads">())(py::bytes(tail));
    end.separate = true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    end.base = line_start;
    end.torn = tail;
  }
  return end;
}

// The engine's state files of the folder: every regular file but the run's
// own records and hidden names (temporaries, the step folders).
template <typename Each>
void for_each_state_file(const std::string& folder, Each each) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || name == kAttrs || name == kTradeLogs || name == kIntent) continue;
    if (!entry.is_regular_file()) continue;
    each(name);
  }
  if (error) qv::raise_errno(error.value(), folder);
}

// Renames through the module's `os`, as every other folder operation of the
// module's Python side; a test may replace it to stop a run at a rename.
void rename_path(const std::string& from, const std::string& to) {
  globals.get<"os">().attr(qv::name<"replace">())(fs_text(from), fs_text(to));
}

py::object json_loads(const std::string& text) {
  return globals.get<"json">().attr(qv::name<"loads">())(py::str(text));
}

std::string json_dumps(py::handle value) {
  return py::str(globals.get<"json">().attr(qv::name<"dumps">())(value)).cast<std::string>();
}

py::dict read_intent(const std::string& step_folder) {
  const std::string path = join(step_folder, kIntent);
  std::optional<std::string> text = read_file(path);
  if (!text) qv::raise_errno(ENOENT, path);
  py::object intent = json_loads(*text);
  if (!PyDict_Check(intent.ptr()) || !intent.contains("dt") || !intent.contains("trade_logs"))
    qv::raise(PyExc_ValueError, "step record " + path + " is not a step record: " + *text);
  return py::reinterpret_borrow<py::dict>(intent);
}

void warn(const py::str& text) { globals.get<"basic_system_log">().attr(qv::name<"warn">())(text); }

// ---- attributes --------------------------------------------------------------------------

py::dict attrs_of(py::handle self) {
  return py::reinterpret_borrow<py::dict>(py::dict(qv::call_method<"read">(qv::get<"attrs">(self))));
}

// The attributes with `last_run_dt` set to `dt` (removed when `dt` is None) and
// `state_saved` set, written only when that changes anything.
void record_attrs(py::handle self, py::handle dt, std::optional<bool> state_saved) {
  py::dict current = attrs_of(self);
  py::dict updated = qv::checked(PyDict_Copy(current.ptr()));
  if (dt.is_none()) {
    if (updated.contains("last_run_dt")) qv::checked_status(PyDict_DelItemString(updated.ptr(), "last_run_dt"));
  } else {
    updated["last_run_dt"] = dt;
  }
  if (state_saved) updated["state_saved"] = py::bool_(*state_saved);
  if (qv::equals(updated, current)) return;
  write_attrs(qv::get<"attrs">(self), updated);
}

// ---- applying a committed step -----------------------------------------------------------

void apply_committed(py::handle self, const std::string& folder) {
  const std::string committed = join(folder, kCommitted);
  py::dict intent = read_intent(committed);
  const bool book = !intent.contains("book") || qv::is_true(intent["book"]);
  if (book) {
    for_each_state_file(committed, [&](const std::string& name) {
      rename_path(committed + "/" + name, folder + "/" + name);
    });
    if (std::optional<std::string> lines = read_file(join(committed, kTradeLogs))) {
      if (intent.contains("torn") && !intent["torn"].is_none())
        warn(py::str("trade_logs: dropped an unfinished last line: {}").format(intent["torn"]));
      if (intent.contains("separate") && qv::is_true(intent["separate"])) lines->insert(0, "\n");
      append_at(join(folder, kTradeLogs), intent["trade_logs"].cast<std::uint64_t>(), *lines);
    }
  }
  py::dict attrs = attrs_of(self);
  const bool saved = (attrs.contains("state_saved") && qv::is_true(attrs["state_saved"])) ||
                     (book && exists(join(folder, "portfolio")));
  // No flush of the moves: the commit point is durable, so a power cut that
  // loses them leaves the committed folder, which recovery applies again; the
  // next step's write of the attributes flushes the folder anyway.
  record_attrs(self, intent["dt"], saved);
  remove_tree(committed);
}

}  // namespace

// ---- the lock ----------------------------------------------------------------------------

py::object lock_persist_folder(py::handle folder_path) {
  const std::string folder = qv::fs_encoded(folder_path);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) qv::raise_errno(errno, folder);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      qv::raise(PyExc_RuntimeError,
                py::str("persist folder {} is in use by another run of the same name").format(folder_path)
                    .cast<std::string>());
    qv::raise_errno(error, folder);
  }
  // Closing the descriptor, when the service is dropped, releases the lock.
  // The capsule holds the descriptor plus one: a capsule cannot hold null.
  return py::capsule(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1), "liveflow.folder_lock",
                     [](PyObject* capsule) {
                       void* held = PyCapsule_GetPointer(capsule, "liveflow.folder_lock");
                       if (held == nullptr) {
                         PyErr_Clear();
                         return;
                       }
                       ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(held) - 1));
                     });
}

// ---- recovery ----------------------------------------------------------------------------

void recover_persist_folder(py::object self) {
  const std::string folder = folder_of(self);
  const std::string opening = join(folder, kOpening);
  if (exists(opening)) remove_tree(opening);  // a step that never started
  if (exists(join(folder, kCommitted))) apply_committed(self, folder);
  const std::string open = join(folder, kOpen);
  if (!exists(open)) return;
  py::dict intent = read_intent(open);
  py::object name = qv::get<"name">(self);
  if (intent.contains("live") && qv::is_true(intent["live"])) {
    record_attrs(self, intent["dt"], std::nullopt);
    warn(py::str("liveflow {}: the live step {} stopped before it was committed; it is not run again, since its "
                 "orders may have reached the broker: the book is the one before it, and the broker's cash and "
                 "positions (sync_trade_api) are the truth")
             .format(name, intent["dt"]));
  } else {
    py::object previous = intent.contains("previous") ? py::object(intent["previous"]) : py::none();
    record_attrs(self, previous, std::nullopt);
    warn(py::str("liveflow {}: the paper step {} stopped before it was committed; what it wrote is dropped and it "
                 "runs again from the last committed state")
             .format(name, intent["dt"]));
  }
  remove_tree(open);
}

// ---- opening and committing a step -------------------------------------------------------

py::object open_step(py::object self, py::handle dt, bool flush) {
  const std::string folder = folder_of(self);
  if (exists(join(folder, kCommitted))) apply_committed(self, folder);
  const std::string open = join(folder, kOpen);
  // A step opened in this process that never reached its commit never ran:
  // the last committed time is still the one it noted.
  py::object previous;
  if (exists(open)) {
    py::dict earlier = read_intent(open);
    previous = earlier.contains("previous") ? py::object(earlier["previous"]) : py::none();
  } else {
    previous = qv::call_method<"get">(attrs_of(self), "last_run_dt");
  }
  py::dict attrs = attrs_of(self);
  const bool saved = !attrs.contains("state_saved") || qv::is_true(attrs["state_saved"]);
  const std::string portfolio = join(folder, "portfolio");
  if (!previous.is_none() && saved && !exists(portfolio))
    qv::raise(PyExc_FileNotFoundError,
              py::str("cannot resume run {}: it last ran at {} but its portfolio state file {} is missing")
                  .format(qv::get<"name">(self), previous, fs_text(portfolio))
                  .cast<std::string>());

  const std::string opening = join(folder, kOpening);
  if (exists(opening)) remove_tree(opening);
  if (::mkdir(opening.c_str(), 0755) != 0) qv::raise_errno(errno, opening);
  // The copies are flushed only if the step commits them unchanged: a step
  // that ends normally has the engine persist its state, which replaces them
  // by files of its own (the inode tells).
  py::dict copies;
  for_each_state_file(folder, [&](const std::string& name) {
    std::optional<std::string> content = read_file(folder + "/" + name);
    if (!content) return;
    write_file(opening + "/" + name, *content, false);
    copies[fs_text(name)] = py::int_(inode_of(opening + "/" + name));
  });
  py::dict intent;
  intent["dt"] = py::str(dt);
  intent["previous"] = previous;
  intent["live"] = py::bool_(!qv::get<"trade_api">(self).is_none());
  intent["copies"] = copies;
  LogEnd log_end = trade_log_end(join(folder, kTradeLogs));
  intent["trade_logs"] = py::int_(log_end.base);
  intent["separate"] = py::bool_(log_end.separate);
  intent["torn"] = log_end.torn.empty() ? py::object(py::none())
                                        : py::object(py::bytes(log_end.torn).attr("decode")("utf-8", "replace"));
  write_file(join(opening, kIntent), json_dumps(intent), true);
  sync_folder(opening);
  if (exists(open)) remove_tree(open);
  rename_path(opening, open);
  if (flush) sync_folder(folder);
  return fs_text(open);
}

py::object step_folder(py::object self, py::handle dt) {
  const std::string open = join(folder_of(self), kOpen);
  if (exists(open) && qv::equals(read_intent(open)["dt"], py::str(dt))) return fs_text(open);
  return open_step(self, dt, true);
}

void commit_step(py::object self, py::handle dt, bool book) {
  const std::string folder = folder_of(self);
  const std::string open = join(folder, kOpen);
  if (!exists(open)) {  // the step failed before its folder was made
    record_attrs(self, py::str(dt), std::nullopt);
    return;
  }
  py::dict intent = read_intent(open);
  if (book) {
    const std::string lines = join(open, kTradeLogs);
    if (exists(lines)) sync_path(lines, O_RDONLY);
    if (intent.contains("copies")) {
      for (auto [name, inode] : py::reinterpret_borrow<py::dict>(intent["copies"])) {
        const std::string path = open + "/" + qv::fs_encoded(name);
        if (exists(path) && inode_of(path) == inode.cast<std::uint64_t>()) sync_path(path, O_RDONLY);
      }
    }
  } else {
    intent["book"] = py::bool_(false);
    qv::replace_file(join(open, kIntent), json_dumps(intent));
  }
  rename_path(open, join(folder, kCommitted));
  sync_folder(folder);
  apply_committed(self, folder);
}

}  // namespace liveflow
