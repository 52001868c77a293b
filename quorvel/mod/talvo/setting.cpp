// quorvel.mod.talvo.setting: where the system keeps its per-user files, and the
// user's YAML settings read and written by dotted key.
//
// The paths are fixed once, at import. The settings file is parsed with the
// safe YAML loader (a settings file never builds arbitrary objects) and
// rewritten as a whole through a temporary file renamed over it, so a crash
// never leaves it truncated; the cached settings take the new value only once
// the file holds it.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/closing_file.hpp"
#include "qv/atomic_file.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

py::object yaml(const char* name) { return qv::lookup("yaml", name); }

py::list key_parts(py::handle key) { return qv::call_method<"split">(key, "."); }

// The settings file as the operating system names it (text paths are encoded
// the way the host encodes file names).
std::string file_name(py::handle cls) {
  return qv::fs_encoded(qv::get<"path">(cls));
}

// `part in level`, with the host's membership test and its errors.
bool has_entry(py::handle level, py::handle part) {
  const int found = qv::checked_status(PySequence_Contains(level.ptr(), part.ptr()));
  return found == 1;
}

// `load(force)`: the cached settings, reading the file when there are none yet
// (or when forced). A missing file gives an empty mapping and creates nothing.
py::object load_settings(py::object cls, py::object force) {
  py::object cached = qv::get<"conf">(cls);
  if (!py::bool_(force) && !cached.is_none()) return cached;

  py::object path = qv::get<"path">(cls);
  if (!py::bool_(qv::lookup("os.path", "exists")(path))) {
    qv::set<"conf">(cls, py::dict());
    return qv::get<"conf">(cls);
  }
  py::object parsed = qv::closing_file(qv::lookup("builtins", "open")(path, "r", py::arg("encoding") = "utf-8"),
                                       [&](py::handle file) -> py::object {
                                         return yaml("load")(file, py::arg("Loader") = yaml("SafeLoader"));
                                       });
  qv::set<"conf">(cls, parsed);
  return parsed;
}

// `get(key, default)`: walks the dotted key; a missing level counts as empty.
py::object get_entry(py::object cls, py::object key, py::object default_value) {
  py::object level = load_settings(cls, py::bool_(false));
  py::list parts = key_parts(key);
  const size_t last = parts.size() - 1;
  for (size_t i = 0; i < last; ++i) level = qv::call_method<"get">(level, parts[i], py::dict());
  return qv::call_method<"get">(level, parts[last], default_value);
}

// `set(key, value)`: stores the value under the dotted key in a copy of the
// settings as the file holds them now, writes that copy, and only then makes
// it the cache.
py::object set_entry(py::object cls, py::object key, py::object value) {
  // A name the system would cut short is refused before anything is read or cached.
  qv::check_file_name(file_name(cls));
  py::object settings = qv::lookup("copy", "deepcopy")(load_settings(cls, py::bool_(true)));
  py::list parts = key_parts(key);
  const size_t last = parts.size() - 1;
  py::object level = settings;
  for (size_t i = 0; i < last; ++i) {
    py::object part = parts[i];
    if (!has_entry(level, part)) level[part] = py::dict();
    level = level[part];
  }
  level[parts[last]] = value;

  // The safe dumper refuses values the safe loader could not read back, so
  // the file stays readable at the next start.
  py::str text = yaml("dump")(settings, py::arg("Dumper") = yaml("SafeDumper"));
  qv::replace_file(file_name(cls), py::cast<std::string>(text));
  qv::set<"conf">(cls, settings);
  return settings;
}

[[noreturn]] void raise_bad_setting(py::handle path, const char* key, const char* wanted, py::handle found) {
  qv::raise(PyExc_TypeError, "settings file " + py::repr(path).cast<std::string>() + ": " + key + " must be " + wanted +
                                 ", not " + Py_TYPE(found.ptr())->tp_name);
}

// The folder under which the data directories live: `data.path` of the
// settings file when it is set, else `root_path`. An empty file, a missing or
// null `data` and a null `data.path` all leave it unset; a file whose levels
// are not mappings, or whose `data.path` is not text, fails naming the file
// and the key rather than with whatever the first read of it raises.
py::object data_base(py::object confile, py::object root_path) {
  py::object settings = qv::call_method<"load">(confile);
  py::object path = qv::get<"path">(confile);
  if (settings.is_none()) return root_path;
  if (!PyDict_Check(settings.ptr()))
    raise_bad_setting(path, "the top level (read for 'data.path')", "a mapping", settings);
  py::object data = qv::call_method<"get">(settings, "data");
  if (data.is_none()) return root_path;
  if (!PyDict_Check(data.ptr())) raise_bad_setting(path, "'data' (read for 'data.path')", "a mapping", data);
  py::object base = qv::call_method<"get">(data, "path");
  if (base.is_none()) return root_path;
  if (!PyUnicode_Check(base.ptr())) raise_bad_setting(path, "'data.path'", "text", base);
  return base;
}

}  // namespace

QV_MODULE(setting, m) {
  m.doc() = "\n配置文件\n";

  py::object os_path = py::module_::import("os.path");
  py::module_::import("yaml");

  py::object user_path = qv::call_method<"expanduser">(os_path, "~");
  py::object root_path = qv::call_method<"join">(os_path, user_path, ".tvquant");
  py::object conf_path = qv::call_method<"join">(os_path, root_path, "config.yml");
  m.attr(qv::name<"USER_PATH">()) = user_path;
  m.attr(qv::name<"ROOT_PATH">()) = root_path;
  m.attr(qv::name<"CONF_PATH">()) = conf_path;

  py::object confile = qv::ClassBuilder(m, "confile", py::module_::import("builtins").attr(qv::name<"object">()))
                           .attr("conf", py::none())
                           .attr("path", conf_path)
                           .def_classmethod("load", &load_settings, py::arg("cls"), py::arg("force") = false)
                           .def_classmethod("get", &get_entry, py::arg("cls"), py::arg("key"),
                                            py::arg("default") = py::none())
                           .def_classmethod("set", &set_entry, py::arg("cls"), py::arg("key"), py::arg("value"))
                           .finish();

  // An explicit null under data.path means "not moved", like a missing key.
  py::object base = data_base(confile, root_path);
  m.attr(qv::name<"INFO_PATH">()) = qv::call_method<"join">(os_path, base, "tvquant");
  m.attr(qv::name<"DATA_PATH">()) = qv::call_method<"join">(os_path, base, "tvdata");

  // The stock-screen service address. Nothing configures it here: callers
  // that use the screen assign it; while empty the screen answers nothing.
  m.attr(qv::name<"QUERRA_URL">()) = py::str("");
}
