// quorvel.mod.talvo.data.bar_column_store: the general reader of the bar
// tables of one kind.
//
// A back-test reads one bar per security per bar, and opening a table costs
// far more than reading a row of it, so opened tables are kept: every read
// compares the table's metadata (the identity of meta/sizes and what it says)
// with what it was when the kept table was opened. A table a writer extended
// or replaced differs there and is opened afresh, so it is seen at the next
// call, as with an open per call. A read first looks without the lock: a
// writer that has not yet rewritten meta/sizes is one the read comes before,
// and one caught halfway through rewriting it leaves times, size or content
// unlike the kept ones. Only a look that finds the table the same answers
// without the lock; any other looks again under the table's shared lock, and
// the table is opened and its metadata kept from there.
//
// Rows of a kept table are searched chunk by chunk in C++ (bcolz_rows.hpp):
// only the chunk holding the bar is decompressed, and the last one read is
// kept for the next read.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bcolz_rows.hpp"
#include "../utils/table_errors.hpp"
#include "../utils/table_layout.hpp"
#include "qv/class_builder.hpp"
#include "qv/exception_flow.hpp"
#include "qv/host_internals.hpp"
#include "qv/kept.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

// The kind, code and path of a table, for errors that must say which table.
std::string which(const py::object& self, const py::object& code) {
  return table_errors::describe(self.attr("bz"), code);
}

// ---- kept tables ----------------------------------------------------------

// What a table's metadata says about it: the file meta/sizes (rewritten by
// every append, made anew with a new table), its times, and its content (the
// shape and byte counts). Read under the table's shared lock, so never half
// written.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  std::string content;

  bool same_file(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s && mtime_ns == o.mtime_ns &&
           ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
  }
};

std::string sizes_path(const std::string& table_path) { return table_path + "/meta/sizes"; }

bool stat_of(const std::string& table_path, Identity& out) {
  struct stat st;
  if (::stat(sizes_path(table_path).c_str(), &st) != 0 || st.st_size < 0 || st.st_size >= (1 << 16)) return false;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.size = st.st_size;
  out.mtime_s = st.st_mtim.tv_sec;
  out.mtime_ns = st.st_mtim.tv_nsec;
  out.ctime_s = st.st_ctim.tv_sec;
  out.ctime_ns = st.st_ctim.tv_nsec;
  return true;
}

bool content_of(const std::string& table_path, Identity& out) {
  const int fd = ::open(sizes_path(table_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.content.assign(static_cast<size_t>(out.size), '\0');
  size_t done = 0;
  bool ok = true;
  while (ok && done < out.content.size()) {
    const ssize_t got = ::pread(fd, out.content.data() + done, out.content.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0;
    if (ok) done += static_cast<size_t>(got);
  }
  ::close(fd);
  return ok;
}

// File times are kept at some granularity (a clock tick, two seconds on the
// oldest file systems), so a file rewritten soon after a first look may keep
// its times. Once its times lie well before a look that found it unchanged,
// any later rewrite gives it later times, and its times alone tell.
constexpr std::int64_t kSettledNs = 3'000'000'000;

bool settled_at_look(const Identity& id) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t look = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  const std::int64_t changed = std::max(id.mtime_s * 1'000'000'000 + id.mtime_ns, id.ctime_s * 1'000'000'000 + id.ctime_ns);
  return look - changed > kSettledNs;
}

struct Kept {
  Identity identity;
  bool settled = false;                      // its times alone tell a change
  py::object table;                          // what the manager's attach gave
  std::shared_ptr<bcolz_rows::Table> rows;   // its rows in C++, when it is a table they can be read from
  std::uint64_t used = 0;
};

// At most this many tables are kept, the least recently read going first; of
// the chunks they hold decompressed, at most this many bytes, those of the
// least recently read tables let go first (checked on every new table and
// every few reads). A run reads every held code at every bar, round robin: a
// bound below the codes held would open each table again at each bar, so it
// is well above what a strategy holds (a kept table costs tens of kilobytes
// besides its chunks).
constexpr size_t kMaxKept = 2048;
constexpr size_t kMaxChunkBytes = size_t(64) << 20;
constexpr std::uint64_t kChunkCheckEvery = 64;

struct KeptTables {
  // Held by pointer: a read holds its entry while the lock it waits for lets other threads change the map.
  std::unordered_map<std::string, std::shared_ptr<Kept>> by_path;
  std::unordered_map<PyObject*, std::shared_ptr<bcolz_rows::Table>> readers;  // kept table -> its rows
  std::unordered_set<PyObject*> chunks_checked;  // kept tables whose chunk files were checked when handed back
  std::uint64_t tick = 0;
  // The kept table the last read answered without the lock, if any, with
  // its entry and path: a read of its chunk files looks at its metadata again
  // afterwards, so a table replaced between the look and the read is caught.
  PyObject* unlocked_answer = nullptr;
  std::shared_ptr<Kept> unlocked_kept;
  std::string unlocked_path;

  void answer_unlocked(const std::shared_ptr<Kept>& kept, const std::string& path) {
    unlocked_answer = kept->table.ptr();
    unlocked_kept = kept;
    unlocked_path = path;
  }
  void clear_unlocked() {
    unlocked_answer = nullptr;
    unlocked_kept.reset();
    unlocked_path.clear();
  }

  // Whether `table`, answered without the lock, is no longer what its
  // metadata says (looked at as when it was answered).
  bool changed_since_answer(PyObject* table) const {
    if (table != unlocked_answer || !unlocked_kept) return false;
    Identity seen;
    if (!stat_of(unlocked_path, seen) || !unlocked_kept->identity.same_file(seen)) return true;
    if (unlocked_kept->settled) return false;
    return !content_of(unlocked_path, seen) || seen.content != unlocked_kept->identity.content;
  }

  // Forgets the kept table `table` (its next read takes the lock and opens it afresh).
  void forget(PyObject* table) {
    for (auto it = by_path.begin(); it != by_path.end(); ++it)
      if (it->second->table.ptr() == table) {
        drop(it);
        return;
      }
  }

  void drop(std::unordered_map<std::string, std::shared_ptr<Kept>>::iterator at) {
    readers.erase(at->second->table.ptr());
    chunks_checked.erase(at->second->table.ptr());
    by_path.erase(at);
  }

  void drop(const std::string& path) {
    auto found = by_path.find(path);
    if (found != by_path.end()) drop(found);
  }

  void limit_chunks() {
    size_t total = 0;
    std::vector<Kept*> holding;
    for (const auto& [path, kept] : by_path)
      if (kept->rows && kept->rows->kept_bytes()) {
        total += kept->rows->kept_bytes();
        holding.push_back(kept.get());
      }
    if (total <= kMaxChunkBytes) return;
    std::sort(holding.begin(), holding.end(), [](const Kept* a, const Kept* b) { return a->used < b->used; });
    for (Kept* kept : holding) {
      if (total <= kMaxChunkBytes) break;
      total -= kept->rows->kept_bytes();
      kept->rows->let_go();
    }
  }

  void make_room() {
    while (by_path.size() > kMaxKept) {
      auto oldest = by_path.begin();
      for (auto it = by_path.begin(); it != by_path.end(); ++it)
        if (it->second->used < oldest->second->used) oldest = it;
      drop(oldest);
    }
    limit_chunks();
  }

  void touch(Kept& kept) {
    kept.used = ++tick;
    if (tick % kChunkCheckEvery == 0) limit_chunks();
  }

  void keep(const std::string& path, Identity identity, py::object table) {
    drop(path);
    const bool settled = settled_at_look(identity);
    auto kept = std::make_shared<Kept>(Kept{std::move(identity), settled, table, bcolz_rows::Table::of(table), ++tick});
    if (kept->rows) readers[table.ptr()] = kept->rows;
    by_path.emplace(path, std::move(kept));
    make_room();
  }
};

// Never destroyed: it holds Python objects, which must not be released after
// the interpreter has finished.
KeptTables& kept_tables() {
  static KeptTables* tables = new KeptTables();
  return *tables;
}

// The manager class and its own methods (class, attach, shm_path), as the
// module found them: tables are kept only for managers whose opening is still
// that one. The module body hands them over on the first call.
const py::object& own_manager_parts(py::handle parts = py::handle()) {
  return qv::kept_for_process([&] { return py::reinterpret_borrow<py::object>(parts); });
}

bool own_manager(const py::handle& bz) {
  PyObject* own = own_manager_parts().ptr();
  auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(own, 0));
  if (Py_TYPE(bz.ptr()) != type) return false;
  // The class's own dictionary answers first along its MRO: a method deleted from it is not found as its own.
  return qv::type_lookup(type, qv::name<"attach">()) == PyTuple_GET_ITEM(own, 1) &&
         qv::type_lookup(type, qv::name<"shm_path">()) == PyTuple_GET_ITEM(own, 2);
}

enum class Look { Unreadable, Same, Changed };

// Whether the table at `path` is still the kept one, looked at while holding
// its shared lock (the lock class read now, as the manager reads it). When it
// is not, `now` is what the table is now.
Look look_at(const py::object& path, const std::string& path_text, Kept* kept, Identity& now) {
  py::object file_lock = qv::global<"quorvel.mod.talvo.utils.filelock", "FileLock">();
  Look look = Look::Changed;
  qv::with_context(file_lock(path + py::str(".lock"), py::arg("share") = true), [&] {
    if (!stat_of(path_text, now)) {
      look = Look::Unreadable;
    } else if (kept && kept->identity.same_file(now) && kept->settled) {
      look = Look::Same;
    } else if (!content_of(path_text, now)) {
      look = Look::Unreadable;
    } else if (kept && kept->identity.same_file(now) && kept->identity.content == now.content) {
      look = Look::Same;
      kept->settled = settled_at_look(now);
    }
    return py::none();
  });
  return look;
}

py::object init(py::object self, py::object bar_type) {
  py::object bz = qv::lookup("quorvel.mod.talvo.utils.tvbcolz", "TvBcolz")(bar_type);
  self.attr("bz") = bz;
  self.attr("fields") = bz.attr("fields");
  return py::none();
}

// The opened table. A missing table is a FileNotFoundError and a table that
// cannot be opened an OSError, each naming the kind, the code and the path
// (the manager's own refusal already does, and passes unchanged).
py::object open_table(py::object self, py::object bz, py::object order_book_id, py::object path) {
  try {
    return bz.attr("attach")(order_book_id, "r");
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    const std::string described = which(self, order_book_id);
    if (!qv::is_true(qv::lookup("os.path", "isdir")(path)))
      qv::raise_from(PyExc_FileNotFoundError, "no " + described.substr(4), e);
    const std::string opening = "cannot open " + described;
    if (e.matches(PyExc_OSError) && text(e.value()).compare(0, opening.size(), opening) == 0) throw;
    table_errors::raise_naming("cannot open", described, e);
  }
}

// Where the kept table of a code is found: the kind directory and the code.
std::string kept_key(const py::object& bz, const py::object& order_book_id) {
  py::object kind_path = qv::get<"path">(bz);
  if (!PyUnicode_Check(kind_path.ptr()) || !PyUnicode_Check(order_book_id.ptr())) return {};
  std::string key = kind_path.cast<std::string>();
  key.push_back('\0');
  key += order_book_id.cast<std::string>();
  return key;
}

struct PathMemo {
  std::unordered_map<std::string, py::object> paths;
};
PathMemo& path_memo() {
  static PathMemo* held = new PathMemo();
  return *held;
}

py::object get_bars_base(py::object self, py::object order_book_id) {
  py::object bz = qv::get<"bz">(self);
  const std::string key = own_manager(bz) ? kept_key(bz, order_book_id) : std::string();
  if (key.empty()) {
    py::object path = bz.attr("shm_path")(order_book_id);  // a refused code raises here, before any table
    return open_table(self, bz, order_book_id, path);
  }
  // The table path of a code is fixed by the kind directory and the code.
  PathMemo& memo = path_memo();
  auto known = memo.paths.find(key);
  py::object path;
  if (known != memo.paths.end()) {
    path = known->second;
  } else {
    path = bz.attr("shm_path")(order_book_id);  // a refused code raises here, before any table
    if (memo.paths.size() < 100000) memo.paths.emplace(key, path);
  }
  KeptTables& tables = kept_tables();
  const std::string path_text = path.cast<std::string>();
  auto found = tables.by_path.find(path_text);
  std::shared_ptr<Kept> kept = found != tables.by_path.end() ? found->second : nullptr;
  tables.clear_unlocked();
  if (kept) {
    Identity seen;
    if (stat_of(path_text, seen) && kept->identity.same_file(seen) &&
        (kept->settled || (content_of(path_text, seen) && seen.content == kept->identity.content))) {
      if (!kept->settled) kept->settled = settled_at_look(seen);
      tables.touch(*kept);
      tables.answer_unlocked(kept, path_text);
      return kept->table;
    }
  }
  Identity now;
  Look look = Look::Unreadable;
  try {
    look = look_at(path, path_text, kept.get(), now);
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    // The manager's own open below takes the same lock and reports what fails.
  }
  found = tables.by_path.find(path_text);  // the lock may have let another thread change the tables
  const bool current = kept && found != tables.by_path.end() && found->second == kept;
  if (look == Look::Same && current) {
    tables.touch(*kept);
    return kept->table;
  }
  if (current) tables.drop(found);
  // Opened after the table was looked at: a writer in between makes the next read open it again.
  py::object table = open_table(self, bz, order_book_id, path);
  if (look == Look::Changed) tables.keep(path_text, std::move(now), table);
  return table;
}

// The rows of `pd_value` as this module can read them in C++: a kept table,
// or any other table opened read-only from disk.
std::shared_ptr<bcolz_rows::Table> rows_of(const py::object& pd_value) {
  KeptTables& tables = kept_tables();
  auto found = tables.readers.find(pd_value.ptr());
  if (found != tables.readers.end()) return found->second;
  return bcolz_rows::Table::of(pd_value);
}

// A table that cannot be read says which table it is; `cause` is the
// library's error, where there is one.
[[noreturn]] void raise_unreadable_table(const py::object& self, const py::object& table, const std::string& why,
                                         py::error_already_set* cause) {
  std::string described = table_errors::describe_opened(qv::get<"bz">(self), table);
  if (described.empty()) described = "the table " + py::repr(table).cast<std::string>();
  if (cause) table_errors::raise_naming("cannot read", described, *cause);
  qv::raise(PyExc_OSError, "cannot read " + described + ": " + why);
}

py::object slice_fields(py::object self, py::object pd_value, py::object fields) {
  py::object own = qv::get<"fields">(self);
  py::list positions;
  for (py::handle name : fields) positions.append(qv::call_method<"index">(own, name));
  std::shared_ptr<bcolz_rows::Table> rows = rows_of(pd_value);
  if (rows) {
    std::vector<Py_ssize_t> columns;
    for (py::handle position : positions) columns.push_back(position.cast<Py_ssize_t>());
    bool inside = true;
    for (Py_ssize_t c : columns) inside = inside && c >= 0 && c < rows->width();
    if (inside) {
      // Gathered chunk by chunk: besides the result, one chunk is held at a time.
      py::array_t<double> result({rows->rows(), static_cast<Py_ssize_t>(columns.size())});
      try {
        const std::uint64_t reads_before = rows->chunk_reads();
        rows->gather(columns, result.mutable_data());
        // A table replaced while its chunks were read is opened afresh at the next read.
        if (rows->chunk_reads() != reads_before && kept_tables().changed_since_answer(pd_value.ptr()))
          kept_tables().forget(pd_value.ptr());
        return result;
      } catch (const bcolz_rows::ChunkError& e) {
        raise_unreadable_table(self, pd_value, e.what(), nullptr);
      }
    }
  }
  py::module_ np = py::module_::import("numpy");
  py::object all = py::slice(py::none(), py::none(), py::none());
  if (py::isinstance(pd_value, np.attr("ndarray"))) return pd_value[py::make_tuple(all, positions)];
  // A bcolz table has no column selection: its rows are read once, then sliced.
  py::object table_rows;
  try {
    table_rows = np.attr("asarray")(pd_value[all]);
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e) || table_errors::describe_opened(qv::get<"bz">(self), pd_value).empty()) throw;
    raise_unreadable_table(self, pd_value, {}, &e);
  }
  return table_rows[py::make_tuple(all, positions)];
}

// A table handed back unread is read by the library alone, which reads a
// chunk file whole and trusts its header. So before it is handed back, every
// chunk file's header is checked against its file size and the metadata
// (nothing is decompressed), once for a kept table and at each opening of any
// other, and a damaged chunk is refused as the chunk reader refuses it.
void check_chunk_files(const py::object& self, const py::object& table) {
  KeptTables& tables = kept_tables();
  const bool kept = tables.readers.count(table.ptr()) != 0;
  if (kept && tables.chunks_checked.count(table.ptr())) return;
  py::object rootdir = qv::getattr_or(table, "rootdir", py::none());
  if (!PyUnicode_Check(rootdir.ptr())) return;  // not a table on disk
  std::string why;
  // Under the table's shared lock, as it is opened: a writer never shows half a change.
  py::object file_lock = qv::global<"quorvel.mod.talvo.utils.filelock", "FileLock">();
  qv::with_context(file_lock(rootdir + py::str(".lock"), py::arg("share") = true), [&] {
    why = table_layout::check_table(rootdir, true);
    return py::none();
  });
  if (!why.empty()) {
    if (kept) tables.forget(table.ptr());  // looked at afresh at the next read
    qv::raise(PyExc_OSError, "cannot read " + table_errors::describe_opened(qv::get<"bz">(self), table) + ": " + why);
  }
  if (kept) tables.chunks_checked.insert(table.ptr());
}

py::object get_bars(py::object self, py::object order_book_id, py::object fields, py::kwargs) {
  py::object pd_value = qv::call_method<"_get_bars_base">(self, order_book_id);
  if (qv::is_true(fields)) return qv::call_method<"slice_fields">(self, pd_value, fields);
  check_chunk_files(self, pd_value);
  return pd_value;
}

// The class's own get_bars, as the module made it: handed over by the module
// body on the first call.
const py::object& own_get_bars(py::handle made = py::handle()) {
  return qv::kept_for_process([&] { return py::reinterpret_borrow<py::object>(made); });
}

// The search the module was built with; a replaced one is called instead.
// The module body hands it over on the first call; later calls answer it.
const py::object& own_search(py::handle bound = py::handle()) {
  return qv::kept_for_process([&] { return py::reinterpret_borrow<py::object>(bound); });
}

// numpy's float64, the type of a table's cell as the library gives it.
const py::object& float64_type() {
  return qv::kept_for_process([] { return qv::lookup("numpy", "float64"); });
}

[[noreturn]] void raise_read_error(const py::object& self, const py::object& code, const std::string& why) {
  qv::raise(PyExc_OSError, "cannot read " + which(self, code) + ": " + why);
}

// What a search for a bar that raised answers: no bar for a time that cannot
// be compared with the stored times (TypeError), else the error, named as the
// table's.
py::dict searched_in_vain(const py::object& self, const py::object& code, py::error_already_set& e) {
  if (!qv::is_ordinary(e)) throw e;
  if (e.matches(PyExc_TypeError)) return py::dict();
  table_errors::raise_naming("cannot read", which(self, code), e);
}

py::object read_bar(py::object self, py::object order_book_id, py::object dt, bool again);

py::object get_bar(py::object self, py::object order_book_id, py::object dt) {
  return read_bar(self, order_book_id, dt, false);
}

// `again`: a second attempt, after a chunk of a table answered without the
// lock could not be read (a writer may have been replacing the table): the
// table is then looked at under the lock and opened afresh.
py::object read_bar(py::object self, py::object order_book_id, py::object dt, bool again) {
  // Through the instance, so a subclass's get_bars (with its live rows) is
  // used. The class's own hands back what `_get_bars_base` gives, after a
  // check of the chunk files meant for a caller reading the table through the
  // library: here the rows are read through the chunk reader, which checks
  // each chunk it reads, so the table is taken from `_get_bars_base` itself.
  py::object pd_value;
  if (qv::type_lookup(Py_TYPE(self.ptr()), qv::name<"get_bars">()) == own_get_bars().ptr()) {
    pd_value = qv::call_method<"_get_bars_base">(self, order_book_id);
  } else {
    pd_value = qv::call_method<"get_bars">(self, order_book_id, qv::kw<"dt">(dt));
  }
  py::dict bar;
  py::object fields = qv::get<"fields">(self);

  KeptTables& tables = kept_tables();
  const bool unlocked = tables.unlocked_answer == pd_value.ptr();
  auto reader = tables.readers.find(pd_value.ptr());
  std::shared_ptr<bcolz_rows::Table> rows = reader != tables.readers.end() ? reader->second : nullptr;
  const bool own_rows =
      rows && qv::global<"quorvel.mod.talvo.data.bar_column_store", "get_divider_fdx">().ptr() == own_search().ptr();
  if (own_rows && rows->rows() == 0) return bar;  // nothing stored yet
  bcolz_rows::Exact when;
  bool exact = false;
  if (own_rows) {
    try {
      exact = bcolz_rows::exact_of(dt, when);
    } catch (py::error_already_set& e) {
      return searched_in_vain(self, order_book_id, e);
    }
  }
  if (exact) {
    Py_ssize_t idx = -1;
    const double* cells = nullptr;
    bcolz_rows::ChunkPtr holder;
    const std::uint64_t reads_before = rows->chunk_reads();
    try {
      idx = rows->count_not_greater(when) - 1;
      if (idx >= 0) cells = rows->row(idx, holder);
    } catch (const bcolz_rows::ChunkError& e) {
      if (unlocked && !again) {
        kept_tables().forget(pd_value.ptr());
        return read_bar(self, order_book_id, dt, true);
      }
      raise_read_error(self, order_book_id, e.what());
    }
    // Chunk files read after a look without the lock may belong to a table
    // that replaced the kept one meanwhile: then the read is made again
    // after a look under the lock.
    if (unlocked && rows->chunk_reads() != reads_before && kept_tables().changed_since_answer(pd_value.ptr())) {
      kept_tables().forget(pd_value.ptr());
      if (!again) return read_bar(self, order_book_id, dt, true);
    }
    if (idx < 0) return bar;  // before the first bar: no bar is in force yet
    const Py_ssize_t width = rows->width();
    // Made at its size: filled without growing on the way.
    py::dict row = qv::presized_dict(width);
    // Cells are numpy float64 scalars, as the library gives them; numpy's float64 derives from the host's float
    // and keeps its value where a float does.
    auto* float64 = reinterpret_cast<PyTypeObject*>(float64_type().ptr());
    Py_ssize_t i = 0;
    for (py::handle name : fields) {
      if (i == width) break;
      qv::checked_status(PyDict_SetItem(row.ptr(), name.ptr(), qv::new_float(float64, cells[i]).ptr()));
      ++i;
    }
    return row;
  }

  py::object row;
  try {
    if (py::len(pd_value) == 0) return bar;  // nothing stored yet
    // Read from the module at each call, as the name bound at import would be.
    py::object search = qv::global<"quorvel.mod.talvo.data.bar_column_store", "get_divider_fdx">();
    const Py_ssize_t idx = search(pd_value, dt).cast<Py_ssize_t>();
    if (idx < 0) return bar;  // before the first bar: no bar is in force yet
    row = pd_value[py::int_(idx)];
  } catch (py::error_already_set& e) {
    return searched_in_vain(self, order_book_id, e);
  }
  py::iterator cell = py::iter(row);
  for (py::handle name : fields) {
    if (cell == py::iterator::sentinel()) break;
    bar[name] = *cell;
    ++cell;
  }
  return bar;
}

py::object get_date_range(py::object self, py::object order_book_id) {
  py::object pd_value = qv::call_method<"get_bars">(self, order_book_id);
  py::object first = pd_value[py::make_tuple(0, 0)];
  py::object last = pd_value[py::make_tuple(py::len(pd_value) - 1, 0)];
  return py::make_tuple(first, last);
}

}  // namespace

QV_MODULE(bar_column_store, m) {
  m.attr("tvbcolz") = py::module_::import("quorvel.mod.talvo.utils.tvbcolz");
  own_search(qv::import_from(m, "quorvel.mod.talvo.data._cal_search", "get_divider_fdx"));
  {
    py::object manager_class = m.attr("tvbcolz").attr("TvBcolz");
    auto* type = reinterpret_cast<PyTypeObject*>(manager_class.ptr());
    own_manager_parts(py::make_tuple(manager_class,
                                     py::handle(qv::type_lookup(type, qv::name<"attach">())),
                                     py::handle(qv::type_lookup(type, qv::name<"shm_path">()))));
  }
  qv::ClassBuilder(m, "BarColumnStore", py::make_tuple(py::module_::import("builtins").attr("object")))
      .doc("行情数据通用读取方式，缓存方式为bcolz")
      .def("__init__", &init, py::arg("self"), py::arg("bar_type"))
      .def("_get_bars_base", &get_bars_base, py::arg("self"), py::arg("order_book_id"))
      .def("slice_fields", &slice_fields, py::arg("self"), py::arg("pd_value"), py::arg("fields"))
      .def("get_bars", &get_bars, py::arg("self"), py::arg("order_book_id"), py::arg("fields") = py::none())
      .def("get_bar", &get_bar, py::arg("self"), py::arg("order_book_id"), py::arg("dt"))
      .def("get_date_range", &get_date_range, py::arg("self"), py::arg("order_book_id"))
      .finish();
  own_get_bars(py::object(m.attr("BarColumnStore").attr("__dict__")["get_bars"]));
}
