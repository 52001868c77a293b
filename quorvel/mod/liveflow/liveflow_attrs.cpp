// The run's persist folder: JSONAttrs (the run attributes as one JSON file),
// the service's constructor with its signal-mode guard, the persist members,
// the trade log and the task record.
//
// An attributes write replaces the file whole (qv::replace_private_file): the
// new JSON goes to a file beside it that is then renamed over it, so a crash, a
// value JSON cannot hold or a missing folder raise and leave the previous file
// as it was; a half-written file would fail every later start of the run.
//
// A run's folder holds an account's fills and book: it is its owner's alone
// (0700, its files 0600), whatever the umask, as the sign-in token is kept.
// A folder an older version made readable by others is made private when a
// service is built on it, where this user owns it.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "liveflow_parts.hpp"
#include "qv/atomic_file.hpp"
#include "qv/closing_file.hpp"
#include "qv/host_internals.hpp"
#include "qv/names.hpp"
#include "qv/private_file.hpp"
#include "qv/python.hpp"

namespace liveflow {
namespace {

constexpr const char* kSignalModeMismatch = "该策略原signal_mode与传入不匹配";

py::object os_path() { return globals.get<"os">().attr(qv::name<"path">()); }

// The file's whole content, opened as text in the platform's default encoding.
py::object read_text(py::handle path) {
  return qv::closing_file(qv::lookup("builtins", "open")(path),
                          [](py::handle file) { return qv::call_method<"read">(file); });
}

}  // namespace

void write_attrs(py::handle json_attrs, py::handle attrs) {
  py::object text = globals.get<"json">().attr(qv::name<"dumps">())(attrs);  // fails before the file is touched
  std::string path = qv::fs_encoded(qv::get<"path">(json_attrs));
  // json.dumps writes ASCII only, the same bytes in every default encoding.
  qv::replace_private_file(path, py::str(text).cast<std::string>());
}

namespace {

// ---- JSONAttrs -----------------------------------------------------------------------

void attrs_init(py::object self, py::object path) { qv::set<"path">(self, path); }

py::object attrs_exists(py::object self) { return os_path().attr(qv::name<"exists">())(qv::get<"path">(self)); }

py::object attrs_read(py::object self) {
  py::object text;
  try {
    text = read_text(qv::get<"path">(self));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_FileNotFoundError)) throw;
    return py::dict();
  }
  return globals.get<"json">().attr(qv::name<"loads">())(text);
}

py::object attrs_get(py::object self, py::object name, py::object fallback) {
  return qv::call_method<"get">(attrs_read(self), name, fallback);
}

py::object attrs_getitem(py::object self, py::object name) { return attrs_read(self)[name]; }

void attrs_setitem(py::object self, py::object name, py::object value) {
  py::object current = attrs_read(self);
  py::dict updated = qv::checked(PyDict_Copy(py::dict(current).ptr()));
  updated[name] = value;  // an existing key keeps its place
  write_attrs(self, updated);
}

// ---- LiveflowService: construction and persist members ------------------------------------

// A run name is one folder inside the user's "persist": a name that is empty,
// "." or "..", or that holds a path separator or a NUL, would name the persist
// root, a folder outside it (another user's) or a file the system cuts short.
void check_run_name(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return;  // joining it below fails with the host's own error
  std::string text = py::str(name).attr("encode")("utf-8", "surrogatepass").cast<std::string>();
  py::object os = globals.get<"os">();
  std::string separators = py::str(qv::get<"sep">(os)).cast<std::string>();
  py::object altsep = qv::get<"altsep">(os);
  if (!altsep.is_none()) separators += py::str(altsep).cast<std::string>();
  bool refused = text.empty() || text == "." || text == ".." || text.find('\0') != std::string::npos ||
                 text.find_first_of(separators) != std::string::npos;
  if (refused)
    qv::raise(PyExc_ValueError,
              py::str("run name {!r} cannot name a persist folder: it must not be empty, \".\" or \"..\", nor "
                      "hold a path separator or a NUL character")
                  .format(name)
                  .cast<std::string>());
}

// The user's folder "persist" joined with the run name, by the process's
// current user and HOME.
py::object resolve_persist_path(py::handle self) {
  check_run_name(qv::get<"name">(self));
  py::object sub = py::str("persist") + globals.get<"os">().attr(qv::name<"sep">()) + qv::get<"name">(self);
  return globals.get<"get_user_path">()(sub);
}

// The folder the service was bound to when it was built: the one it locked and
// recovered, whatever the process's user or HOME became since. Resolved afresh
// only before that (a service whose constructor has not bound it yet).
py::object persist_path(py::object self) {
  PyObject* bound = nullptr;
  if (qv::checked_status(qv::optional_attr(self, qv::name<"_persist_folder">(), &bound)) == 1)
    return py::reinterpret_steal<py::object>(bound);
  return resolve_persist_path(self);
}

void service_init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
                  py::object end_time, py::object name, py::object source_code, py::object capital_base,
                  py::object benchmark, py::object trade_api, py::object signal_mode) {
  globals.get<"SimulateService">().attr(qv::name<"__init__">())(self, stock_market, frequency, start_time, end_time);
  qv::set<"name">(self, name);
  py::object folder = resolve_persist_path(self);
  // Two runs of one name started at once may both find no folder: the later
  // creation is no error, so the race is lost only at the lock below.
  if (!qv::is_true(os_path().attr(qv::name<"exists">())(folder)))
    globals.get<"os">().attr(qv::name<"makedirs">())(folder, py::arg("mode") = qv::kPrivateFolderMode,
                                                     py::arg("exist_ok") = true);
  qv::set<"_persist_folder">(self, folder);
  // Before anything in the folder is read or written: a second run of the
  // same name stops here.
  qv::set<"_folder_lock">(self, lock_persist_folder(folder));
  // The folder another start made meanwhile, or an older version made
  // readable by others, is made private too.
  qv::restrict_to_owner(qv::fs_encoded(folder));
  py::object attrs =
      globals.get<"JSONAttrs">()(os_path().attr(qv::name<"join">())(qv::get<"persist_path">(self), "__attrs__"));
  qv::set<"attrs">(self, attrs);
  qv::set<"frequency">(self, frequency);
  qv::set<"source_code">(self, source_code);
  qv::set<"capital_base">(self, capital_base);
  qv::set<"benchmark">(self, benchmark);
  qv::set<"trade_api">(self, trade_api);
  // Made always, also under `python -O`: a run resumed with the other signal
  // mode would take or drop the broker's state against its own history.
  if (qv::is_true(qv::get<"exists">(attrs))) {
    py::object stored = qv::call_method<"get">(attrs, "signal_mode", true);
    if (!qv::equals(stored, signal_mode)) qv::raise(PyExc_AssertionError, kSignalModeMismatch);
  }
  qv::set<"signal_mode">(self, signal_mode);
  recover_persist_folder(self);
  attrs[py::str("signal_mode")] = signal_mode;
}

py::object persist(py::object self) {
  return globals.get<"ZqPaper">()(qv::get<"stock_market">(self), qv::get<"frequency">(self), qv::get<"name">(self),
                                   qv::get<"capital_base">(self), qv::get<"persist_path">(self));
}

// A time the attributes hold under `key`, as a timestamp; none when absent.
py::object recorded_time(py::object self, const char* key) {
  py::object text;
  try {
    text = qv::get<"attrs">(self)[py::str(key)];
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyError)) throw;
    return py::none();
  }
  // Only a date-time text: None would become NaT and a number a time in 1970,
  // from which a recovery would replay every day of the calendar.
  py::object stamp;
  if (PyUnicode_Check(text.ptr())) {
    try {
      stamp = globals.get<"pd">().attr(qv::name<"Timestamp">())(text);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ValueError)) throw;
      stamp = py::object();
    }
  }
  if (!stamp || stamp.is(qv::lookup("pandas", "NaT")))
    qv::raise(PyExc_ValueError,
              py::str("{}: {} {!r} is not a date-time text")
                  .format(qv::get<"path">(qv::get<"attrs">(self)), key, text)
                  .cast<std::string>());
  return stamp;
}

py::object last_run_dt(py::object self) { return recorded_time(self, "last_run_dt"); }

py::object task_async(py::object self, py::object tick_dt) {
  check_step_time(tick_dt, true);
  py::dict task;
  task["_id"] = qv::get<"name">(self);
  task["user_id"] = globals.get<"get_user_id">()();
  task["benchmark"] = qv::get<"benchmark">(self);
  task["non_init"] = py::bool_(qv::get<"last_run_dt">(self).is_none());
  // The step's folder and its intent first, so that a kill after the time is
  // recorded finds the step it belongs to.
  open_step(self, tick_dt, false);
  qv::get<"attrs">(self)[py::str("last_run_dt")] = py::str(tick_dt);
  return task;
}

}  // namespace

py::object recovery_point(py::object self) {
  py::object last = qv::get<"last_run_dt">(self);
  if (qv::is_true(last)) return py::reinterpret_borrow<py::object>(last) + timedelta(py::str("00:01:00"));
  return recorded_time(self, kFirstStepDt);
}

namespace {

// ---- the trade log ------------------------------------------------------------------------

// One line of the log as an entry with its `dt` as a time stamp, or an empty
// object when the bounds leave it out.
py::object log_entry(py::handle line, py::handle start, py::handle end) {
  py::object entry = globals.get<"json">().attr(qv::name<"loads">())(line);
  py::object dt = to_timestamp(entry[py::str("dt")]);
  entry[py::str("dt")] = dt;
  if (!start.is_none() && dt < start) return py::object();
  if (!end.is_none() && dt > end) return py::object();
  return entry;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Entries between the bounds, sorted by `dt` (equal times keep file order).
// Blank lines are skipped, and so is a last line without a line end that does
// not parse: an append cut short by a crash, reported once as a warning. Any
// other line that does not parse fails the whole call.
py::object trade_logs(py::object self, py::object start_time, py::object end_time) {
  py::object start = qv::is_true(start_time) ? to_timestamp(start_time) : py::none();
  py::object end = qv::is_true(end_time) ? to_timestamp(end_time) : py::none();
  py::object path = os_path().attr(qv::name<"join">())(qv::get<"persist_path">(self), "trade_logs");
  std::string text = py::str(read_text(path)).cast<std::string>();
  py::list entries;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t stop = text.find('\n', begin);
    bool torn = stop == std::string::npos;
    std::string_view line(text.data() + begin, (torn ? text.size() : stop) - begin);
    begin = torn ? text.size() : stop + 1;
    if (blank(line)) continue;
    py::str line_text(line.data(), line.size());
    py::object entry;
    try {
      entry = log_entry(line_text, start, end);
    } catch (py::error_already_set& error) {
      if (!torn || !error.matches(PyExc_ValueError)) throw;
      globals.get<"basic_system_log">().attr(qv::name<"warn">())(
          py::str("trade_logs: skipped an unfinished last line: {}").format(line_text));
      continue;
    }
    if (entry) entries.append(entry);
  }
  return qv::lookup("builtins", "sorted")(entries, py::arg("key") = qv::lookup("operator", "itemgetter")("dt"));
}

}  // namespace

void add_attrs_class(py::module_& m) {
  qv::ClassBuilder(m, "JSONAttrs", qv::lookup("builtins", "object"))
      .def("__init__", &attrs_init, py::arg("self"), py::arg("path"))
      .def_property("exists", &attrs_exists)
      .def("read", &attrs_read, py::arg("self"))
      .def("get", &attrs_get, py::arg("self"), py::arg("name"), py::arg("default") = py::none())
      .def("__getitem__", &attrs_getitem, py::arg("self"), py::arg("name"))
      .def("__setitem__", &attrs_setitem, py::arg("self"), py::arg("name"), py::arg("value"))
      .finish();
}

void add_persistence(qv::ClassBuilder& service) {
  service
      .def("__init__", &service_init, py::arg("self"), py::arg("stock_market"), py::arg("frequency"),
           py::arg("start_time"), py::arg("end_time"), py::arg("name"), py::arg("source_code"),
           py::arg("capital_base"), py::arg("benchmark"), py::arg("trade_api") = py::none(),
           py::arg("signal_mode") = true)
      .def_property("persist_path", &persist_path)
      .def_property("persist", &persist)
      .def_property("last_run_dt", &last_run_dt)
      .def("get_tradelogs", &trade_logs, py::arg("self"), py::arg("start_time") = py::none(),
           py::arg("end_time") = py::none())
      .def("get_task_async", &task_async, py::arg("self"), py::arg("tick_dt"));
}

}  // namespace liveflow
