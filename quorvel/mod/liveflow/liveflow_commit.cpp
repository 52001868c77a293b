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
//   commit           flushes ".step" and renames it to ".step.commit" (the
//                    commit point), then applies it: the state files replace
//                    the committed ones, the new lines are appended to
//                    "trade_logs" after cutting it back to its committed
//                    length, "__attrs__" gets the step's time, the folder is
//                    flushed, and the step's folder is discarded. Applying
//                    again gives the same result, so a kill while applying is
//                    redone.
//
// A folder is discarded by renaming it to ".step.old" and then removing that:
// ".step.new" and ".step.old" are only ever leftovers, removed at every start,
// so a kill at any point of a removal leaves nothing a start refuses. A step
// folder whose "__step__" is missing can only be one an older version was
// removing, and is discarded unread.
//
// Each commit also notes in "__attrs__" whether a book was ever committed
// ("state_saved"): a run that last ran but has no portfolio file lost it,
// unless no step it ran saved one. Folders of older versions lack the key and
// count as saved once they last ran.
//
// A step that raised commits its time alone (it counts as run) and keeps the
// previous book; a paper step's trade-log lines go with its book, while a live
// step keeps the whole fill lines it logged, with a warning (they happened at
// the broker). A step that did not commit (killed, interrupted, or stopped by
// a failed write of its own) is settled at the next start, or at once when it
// stopped in this process. A paper step's folder is dropped and its time taken
// back, so it runs again from the committed state (its broker is simulated);
// a run's first step has no time before it, so its own time is kept aside
// ("first_step_dt") for a recovery to start the run there again. A live
// step's orders may have reached the broker: it is not run again, its time
// stays recorded, the whole fill lines it logged are kept, the book stays the
// one before it, the recovery warns naming it, and the broker's cash and
// positions (sync_trade_api) stay the truth. Every path that appends a step's
// lines to the run's trade log flushes the log and the folder before the
// step's folder is renamed aside.
//
// The run holds an exclusive flock on its persist folder for the life of its
// service; the kernel drops it with the process, so a killed run leaves no
// stale lock, and a second run of the same folder is refused before it writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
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
#include "qv/private_file.hpp"
#include "qv/python.hpp"

namespace liveflow {
namespace {

constexpr const char* kOpening = ".step.new";
constexpr const char* kOpen = ".step";
constexpr const char* kCommitted = ".step.commit";
constexpr const char* kDiscarded = ".step.old";
constexpr const char* kIntent = "__step__";
constexpr const char* kTradeLogs = "trade_logs";
constexpr const char* kAttrs = "__attrs__";
constexpr std::string_view kAttrsTemporary = "__attrs__.tmp";  // as older versions named it

py::object fs_text(const std::string& path) { return qv::lookup("os", "fsdecode")(py::bytes(path)); }

std::string folder_of(py::handle self) { return qv::fs_encoded(qv::get<"persist_path">(self)); }

std::string join(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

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

// Writes a file of the step's own folder, flushed to disk when asked. Nothing
// reads that folder before it is renamed into place, so the file needs no
// rename of its own; one flush of the folder before the rename covers every
// entry.
void write_file(const std::string& path, std::string_view content, bool flush) {
  qv::check_file_name(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, qv::kPrivateFileMode);
  if (fd < 0) qv::raise_errno(errno, path);
  int error = qv::write_all(fd, content);
  if (error == 0 && flush && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) qv::raise_errno(error, path);
}

// Cuts the file back to `base` bytes (when it is longer) and appends
// `content`, flushed to disk: applying the same lines twice leaves them once.
void append_at(const std::string& path, std::uint64_t base, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, qv::kPrivateFileMode);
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

bool parses_as_json(std::string_view text) {
  try {
    globals.get<"json">().attr(qv::name<"loads">())(py::bytes(text.data(), text.size()));
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return false;
  }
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
  if (parses_as_json(tail)) {
    end.separate = true;
  } else {
    end.base = line_start;
    end.torn = tail;
  }
  return end;
}

// The whole lines of a step's trade log: a last line cut short by a stop in
// the middle of its write is left out; one that lacks only its line end gets it.
std::string whole_lines(std::string text) {
  const size_t line_end = text.rfind('\n');
  const size_t tail = line_end == std::string::npos ? 0 : line_end + 1;
  if (tail == text.size()) return text;
  if (parses_as_json(std::string_view(text).substr(tail))) return text + "\n";
  text.resize(tail);
  return text;
}

size_t line_count(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The run's own temporaries: an attributes write killed before its rename.
bool is_attrs_temporary(std::string_view name) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return name.starts_with(kAttrsTemporary);
}

// The engine's state files of the folder: every regular file but the run's
// own records, its temporaries and hidden names (the step folders, the
// engine's own temporaries).
template <typename Each>
void for_each_state_file(const std::string& folder, Each each) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || name == kAttrs || name == kTradeLogs || name == kIntent) continue;
    if (is_attrs_temporary(name) || !entry.is_regular_file()) continue;
    each(name);
  }
  if (error) qv::raise_errno(error.value(), folder);
}

// Folder operations go through the module's `os`, as every other of the
// module's Python side; a test may replace it to stop a run at any of them.
py::object module_os() { return globals.get<"os">(); }

void rename_path(const std::string& from, const std::string& to) {
  module_os().attr(qv::name<"replace">())(fs_text(from), fs_text(to));
}

// Removes a folder and what it holds, one entry at a time.
void remove_tree(const std::string& path) {
  py::object os = module_os();
  for (py::handle name : os.attr("listdir")(fs_text(path))) {
    const std::string entry = join(path, qv::fs_encoded(name));
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      remove_tree(entry);
    else
      os.attr("unlink")(fs_text(entry));
  }
  os.attr("rmdir")(fs_text(path));
}

// Discards a step folder of the persist folder: one rename takes it out of
// the step's names, then its removal may stop anywhere (see the top).
void discard(const std::string& folder, const char* name) {
  const std::string aside = join(folder, kDiscarded);
  if (exists(aside)) remove_tree(aside);
  rename_path(join(folder, name), aside);
  remove_tree(aside);
}

py::object json_loads(const std::string& text) {
  return globals.get<"json">().attr(qv::name<"loads">())(py::str(text));
}

std::string json_dumps(py::handle value) {
  return py::str(globals.get<"json">().attr(qv::name<"dumps">())(value)).cast<std::string>();
}

// The step record of a step folder; none when it has none (see the top).
std::optional<py::dict> read_intent(const std::string& step_folder) {
  const std::string path = join(step_folder, kIntent);
  std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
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

// Whether the run has committed a book: the note of the last commit, or, in a
// folder of an older version, whether its portfolio file is there.
bool state_saved(const py::dict& attrs, const std::string& folder) {
  if (attrs.contains("state_saved")) return qv::is_true(attrs["state_saved"]);
  return exists(join(folder, "portfolio"));
}

void remove_key(py::dict& attrs, const char* key) {
  if (attrs.contains(key)) qv::checked_status(PyDict_DelItemString(attrs.ptr(), key));
}

// The attributes with `last_run_dt` set to `dt` and `state_saved` set, written
// only when that changes anything. With `dt` None, `last_run_dt` is removed and
// `first_step` (when given) kept as the run's dropped first step; a recorded
// step time ends that.
void record_attrs(py::handle self, py::handle dt, std::optional<bool> saved, py::handle first_step = py::none()) {
  py::dict current = attrs_of(self);
  py::dict updated = qv::checked(PyDict_Copy(current.ptr()));
  if (dt.is_none()) {
    remove_key(updated, "last_run_dt");
    if (!first_step.is_none()) updated[kFirstStepDt] = first_step;
  } else {
    updated["last_run_dt"] = dt;
    remove_key(updated, kFirstStepDt);
  }
  if (saved) updated["state_saved"] = py::bool_(*saved);
  if (qv::equals(updated, current)) return;
  write_attrs(qv::get<"attrs">(self), updated);
}

// The whole lines a step folder's trade log holds; empty when it has none.
std::string step_lines(const std::string& step_folder) {
  std::optional<std::string> logged = read_file(join(step_folder, kTradeLogs));
  return logged ? whole_lines(std::move(*logged)) : std::string();
}

// The one way a step's trade-log lines reach the run's: appended at the place
// its record noted (redone, they stand once), then the log and its folder (the
// log may be new) flushed, so the lines are on disk before the step that
// logged them is renamed aside. The commit and the settling of a stopped step
// both come here.
void append_step_lines(const std::string& folder, const py::dict& intent, std::string lines) {
  if (intent.contains("torn") && !intent["torn"].is_none())
    warn(py::str("trade_logs: dropped an unfinished last line: {}").format(intent["torn"]));
  if (intent.contains("separate") && qv::is_true(intent["separate"])) lines.insert(0, "\n");
  append_at(join(folder, kTradeLogs), intent["trade_logs"].cast<std::uint64_t>(), lines);
  qv::flush_folder(folder);
}

bool is_live(const py::dict& intent) { return intent.contains("live") && qv::is_true(intent["live"]); }

// ---- applying a committed step, settling one that did not commit ---------------------------

void apply_committed(py::handle self, const std::string& folder) {
  const std::string committed = join(folder, kCommitted);
  std::optional<py::dict> intent = read_intent(committed);
  if (!intent) return discard(folder, kCommitted);
  const bool book = !intent->contains("book") || qv::is_true((*intent)["book"]);
  if (book)
    for_each_state_file(committed, [&](const std::string& name) {
      rename_path(join(committed, name), join(folder, name));
    });
  // A live step that raised keeps the book before it, but not without the
  // fills it logged: they happened at the broker. A paper step's lines go
  // with its book.
  if (book || is_live(*intent)) {
    std::string lines = step_lines(committed);
    if (!lines.empty()) {
      append_step_lines(folder, *intent, lines);
      if (!book)
        warn(py::str("liveflow {}: the live step {} raised; it counts as run and the book is the one before it, "
                     "but the {} fill lines it logged are kept, since they happened at the broker")
                 .format(qv::get<"name">(self), (*intent)["dt"], line_count(lines)));
    }
  }
  const bool saved = state_saved(attrs_of(self), folder) || (book && exists(join(folder, "portfolio")));
  record_attrs(self, (*intent)["dt"], saved);
  // The moves must be on disk before the committed folder goes: after that,
  // nothing would apply them again.
  qv::flush_folder(folder);
  discard(folder, kCommitted);
}

// A step folder that never reached its commit (see the top). `stopped`: it
// was left by a step that stopped (at a start, or when run_one stopped); else
// it is one this process opened and never ran, dropped quietly, unless it
// logged fills, which only a step that ran can.
void settle_uncommitted(py::handle self, const std::string& folder, bool stopped) {
  const std::string open = join(folder, kOpen);
  std::optional<py::dict> intent = read_intent(open);
  if (!intent) return discard(folder, kOpen);
  py::object name = qv::get<"name">(self);
  py::object dt = (*intent)["dt"];
  const bool live = is_live(*intent);
  const std::string lines = live ? step_lines(open) : std::string();
  if (live && (stopped || !lines.empty())) {
    if (!lines.empty()) append_step_lines(folder, *intent, lines);
    record_attrs(self, dt, state_saved(attrs_of(self), folder));
    warn(py::str("liveflow {}: the live step {} stopped before it was committed; it is not run again, since its "
                 "orders may have reached the broker: the book is the one before it, the {} fill lines it logged "
                 "are kept, and the broker's cash and positions (sync_trade_api) are the truth")
             .format(name, dt, line_count(lines)));
  } else {
    // Its time is taken back; a stopped first step, with no time before it,
    // is kept as where a recovery starts the run again.
    py::object previous = intent->contains("previous") ? py::object((*intent)["previous"]) : py::none();
    record_attrs(self, previous, std::nullopt, stopped && previous.is_none() ? dt : py::none());
    if (stopped)
      warn(py::str("liveflow {}: the paper step {} stopped before it was committed; what it wrote is dropped and "
                   "it runs again from the last committed state")
               .format(name, dt));
  }
  // What the settling wrote is already on disk before the step it settles
  // goes: the appended lines flush their folder, an attributes write its own.
  discard(folder, kOpen);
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
                       if (held == nullptr) {  // by hand: a capsule's destructor cannot raise
                         PyErr_Clear();
                         return;
                       }
                       ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(held) - 1));
                     });
}

// ---- recovery ----------------------------------------------------------------------------

void settle_stopped_step(py::object self) {
  const std::string folder = folder_of(self);
  if (exists(join(folder, kCommitted))) apply_committed(self, folder);
  if (exists(join(folder, kOpen))) settle_uncommitted(self, folder, true);
}

void recover_persist_folder(py::object self) {
  const std::string folder = folder_of(self);
  // What an unfinished write of the run left: a step that never started, a
  // discarded folder not yet removed, an attributes write killed before its
  // rename.
  for (const char* leftover : {kOpening, kDiscarded})
    if (exists(join(folder, leftover))) remove_tree(join(folder, leftover));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    if (is_attrs_temporary(entry.path().filename().string()))
      module_os().attr("unlink")(fs_text(entry.path().string()));
  if (error) qv::raise_errno(error.value(), folder);
  settle_stopped_step(self);
}

// ---- opening and committing a step -------------------------------------------------------

py::object open_step(py::object self, py::handle dt, bool flush) {
  const std::string folder = folder_of(self);
  if (exists(join(folder, kCommitted))) apply_committed(self, folder);
  const std::string open = join(folder, kOpen);
  if (exists(open)) settle_uncommitted(self, folder, false);
  py::dict attrs = attrs_of(self);
  py::object previous = qv::call_method<"get">(attrs, "last_run_dt");
  const bool saved = !attrs.contains("state_saved") || qv::is_true(attrs["state_saved"]);
  const std::string portfolio = join(folder, "portfolio");
  if (!previous.is_none() && saved && !exists(portfolio))
    qv::raise(PyExc_FileNotFoundError,
              py::str("cannot resume run {}: it last ran at {} but its portfolio state file {} is missing")
                  .format(qv::get<"name">(self), previous, fs_text(portfolio))
                  .cast<std::string>());

  const std::string opening = join(folder, kOpening);
  if (exists(opening)) remove_tree(opening);
  if (::mkdir(opening.c_str(), qv::kPrivateFolderMode) != 0) qv::raise_errno(errno, opening);
  // Not flushed here: the commit flushes every state file of the step.
  for_each_state_file(folder, [&](const std::string& name) {
    if (std::optional<std::string> content = read_file(join(folder, name)))
      write_file(join(opening, name), *content, false);
  });
  py::dict intent;
  intent["dt"] = py::str(dt);
  intent["previous"] = previous;
  intent["live"] = py::bool_(!qv::get<"trade_api">(self).is_none());
  LogEnd log_end = trade_log_end(join(folder, kTradeLogs));
  intent["trade_logs"] = py::int_(log_end.base);
  intent["separate"] = py::bool_(log_end.separate);
  intent["torn"] = log_end.torn.empty() ? py::object(py::none())
                                        : py::object(py::bytes(log_end.torn).attr("decode")("utf-8", "replace"));
  write_file(join(opening, kIntent), json_dumps(intent), true);
  qv::flush_folder(opening);
  rename_path(opening, open);
  if (flush) qv::flush_folder(folder);
  return fs_text(open);
}

py::object step_folder(py::object self, py::handle dt) {
  const std::string open = join(folder_of(self), kOpen);
  if (exists(open)) {
    std::optional<py::dict> intent = read_intent(open);
    if (intent && qv::equals((*intent)["dt"], py::str(dt))) return fs_text(open);
  }
  return open_step(self, dt, true);
}

void commit_step(py::object self, py::handle dt, bool book) {
  const std::string folder = folder_of(self);
  const std::string open = join(folder, kOpen);
  std::optional<py::dict> intent;
  if (exists(open)) intent = read_intent(open);
  if (!intent) {  // the step failed before its folder was made
    record_attrs(self, py::str(dt), std::nullopt);
    return;
  }
  if (book) {
    // Whatever wrote them, the files the commit makes the run's state are on
    // disk before the rename that commits them, and so are their names.
    for_each_state_file(open, [&](const std::string& name) { qv::flush_file(join(open, name)); });
    if (exists(join(open, kTradeLogs))) qv::flush_file(join(open, kTradeLogs));
  } else {
    (*intent)["book"] = py::bool_(false);
    qv::replace_file(join(open, kIntent), json_dumps(*intent));
  }
  qv::flush_folder(open);
  rename_path(open, join(folder, kCommitted));
  qv::flush_folder(folder);
  apply_committed(self, folder);
}

}  // namespace liveflow
