// quorvel.mod.talvo.utils.tvbcolz: the columnar table manager. One `TvBcolz`
// per data kind maps a security code to one bcolz table under
// CACHE_PATH/<kind>/<code>, opened under a shared lock and written under an
// exclusive one (the lock file is the table's path plus ".lock").
//
// The library trusts a table's metadata (a chunk length of 0 kills the
// process), so every open first checks it (table_layout.hpp) and refuses a
// table it cannot read safely, naming it. A code whose folder is a symbolic
// link is never written: the write would land in a table outside the store.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/arguments.hpp"
#include "qv/atomic_file.hpp"
#include "qv/class_builder.hpp"
#include "qv/exception_flow.hpp"
#include "qv/kept.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "table_errors.hpp"
#include "table_layout.hpp"
#include "tvbcolz_kinds.hpp"

namespace py = pybind11;

namespace {

// The modules the manager works through, imported with the module and kept
// for the process.
struct Modules {
  py::handle os, os_path, shutil, numpy, bcolz, filelock;
};
Modules modules() {
  const py::object& kept = qv::kept_for_process([] {
    return py::make_tuple(py::module_::import("os"), py::module_::import("os.path"), py::module_::import("shutil"),
                          py::module_::import("numpy"), py::module_::import("bcolz"),
                          py::module_::import("quorvel.mod.talvo.utils.filelock"));
  });
  PyObject* held = kept.ptr();
  return {PyTuple_GET_ITEM(held, 0), PyTuple_GET_ITEM(held, 1), PyTuple_GET_ITEM(held, 2),
          PyTuple_GET_ITEM(held, 3), PyTuple_GET_ITEM(held, 4), PyTuple_GET_ITEM(held, 5)};
}

py::object lock(py::object rootdir, py::object share) {
  // FileLock read now, so a replaced lock class is used at the next call.
  py::object file_lock = modules().filelock.attr(qv::name<"FileLock">());
  return file_lock(rootdir + py::str(".lock"), py::arg("share") = share);
}

// `with lock(path, share): body()`: the lock is released however the body ends.
template <typename Body>
py::object under_lock(const py::object& path, bool share, Body&& body) {
  return qv::with_context(lock(path, py::bool_(share)), std::forward<Body>(body));
}

// The table at `path` opened by the library, once its metadata shows that it
// can be read safely. A table refused, or one the library fails to open, raises
// OSError("cannot open <described>: why"), chained to the library's error; a
// missing table gets the library's own error. Call it holding the table's lock.
py::object open_checked(const py::object& path, const py::object& mode, const py::kwargs& kwargs,
                        const std::string& described) {
  const std::string why = table_layout::check_table(path);
  if (!why.empty()) qv::raise(PyExc_OSError, "cannot open " + described + ": " + why);
  try {
    return modules().bcolz.attr("open")(path, mode, **kwargs);
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e) || !qv::is_true(modules().os_path.attr("isdir")(path))) throw;
    table_errors::raise_naming("cannot open", described, e);
  }
}

py::object attach_table(py::object rootdir, py::object mode, py::kwargs kwargs) {
  const std::string described = "the table at " + py::str(rootdir).cast<std::string>();
  return under_lock(rootdir, true, [&] { return open_checked(rootdir, mode, kwargs, described); });
}

// A code names one directory inside the kind directory, never a path: an
// empty one, "." or "..", or one holding a separator or NUL could reach
// another table or leave the store.
void check_code(const py::object& symbol) {
  if (!PyUnicode_Check(symbol.ptr())) return;  // the path join raises its own error
  const std::string code = symbol.cast<std::string>();
  const bool bad = code.empty() || code == "." || code == ".." || code.find('/') != std::string::npos ||
                   code.find('\\') != std::string::npos || code.find('\0') != std::string::npos;
  if (bad) throw py::value_error("invalid security code: " + py::repr(symbol).cast<std::string>());
}

py::object shm_path(py::object self, py::object symbol) {
  check_code(symbol);
  return modules().os_path.attr("join")(self.attr("path"), symbol);
}

py::object tv_new(py::object cls, py::object name) {
  py::dict instances = cls.attr("_instance");
  if (instances.contains(name)) return instances[name];
  py::object self = py::reinterpret_borrow<py::object>(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
                        .attr("__new__")(cls);
  py::object config;
  try {
    config = cls.attr("name_config")[name];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    throw py::key_error("name (" + py::str(name).cast<std::string>() + ") is not support.");
  }
  self.attr("name") = name;
  self.attr("path") = modules().os_path.attr("join")(cls.attr("CACHE_PATH"), name);
  py::list fields = config["fields"];
  self.attr("fields") = fields;
  py::object index = config.attr("get")("index", "trade_date");
  self.attr("index") = index;
  self.attr("index_col") = fields.attr("index")(index);
  py::object dtype = config.attr("get")("dtype");
  self.attr("dtype") = modules().numpy.attr("dtype")(dtype);
  self.attr("single") = py::bool_(!PyList_Check(dtype.ptr()));
  instances[name] = self;
  return instances[name];
}

py::object tv_attach(py::object self, py::object symbol, py::object mode) {
  py::object path = shm_path(self, symbol);
  const std::string described = table_errors::describe(self.attr("name"), symbol, path);
  return under_lock(path, true, [&] { return open_checked(path, mode, py::kwargs(), described); });
}

// Writes never follow a code's folder out of the store: a folder that is a
// symbolic link (dangling or not) is refused before anything is written.
void refuse_link(const py::object& self, const py::object& symbol, const py::object& path, const char* verb) {
  if (qv::is_true(modules().os_path.attr("islink")(path)))
    qv::raise(PyExc_OSError, std::string("cannot ") + verb + " " +
                                 table_errors::describe(self.attr("name"), symbol, path) +
                                 ": its folder is a symbolic link");
}

// A new table is built beside its place and renamed into it under the
// exclusive lock, so no reader ever opens half a table, and a build or rename
// that fails leaves nothing behind. What was built is on disk before its name
// is, so a power cut leaves no table with empty chunks. Only the lock's holder
// builds there, so the folder a killed create left has the same name and the
// next create of the code removes it.
py::object tv_create(py::object self, py::object symbol, py::object data) {
  py::object path = shm_path(self, symbol);
  return under_lock(path, false, [&]() -> py::object {
    refuse_link(self, symbol, path, "create");
    const Modules mods = modules();
    py::object make = mods.bcolz.attr(qv::is_true(self.attr("single")) ? "carray" : "ctable");
    py::object building = path + py::str(".creating");
    if (qv::is_true(mods.os_path.attr("lexists")(building))) mods.shutil.attr("rmtree")(building);
    // Over an existing table the library refuses with its own error and touches nothing.
    if (qv::is_true(mods.os_path.attr("exists")(path))) return make(data, py::arg("rootdir") = path);
    mods.os.attr("makedirs")(self.attr("path"), py::arg("exist_ok") = true);
    try {
      py::object made = make(data, py::arg("rootdir") = building);
      made.attr("flush")();
      qv::flush_tree(qv::fs_encoded(building));
      mods.os.attr("rename")(building, path);
      qv::flush_folder(qv::fs_encoded(self.attr("path")));
    } catch (py::error_already_set&) {
      mods.shutil.attr("rmtree")(building, py::arg("ignore_errors") = true);
      throw;
    }
    return mods.bcolz.attr("open")(path, "a");
  });
}

py::object tv_append(py::object self, py::object symbol, py::object data) {
  py::object path = shm_path(self, symbol);
  return under_lock(path, false, [&] {
    refuse_link(self, symbol, path, "extend");
    const std::string why = table_layout::check_table(path);
    if (!why.empty())
      qv::raise(PyExc_OSError,
                "cannot extend " + table_errors::describe(self.attr("name"), symbol, path) + ": " + why);
    py::object table = modules().bcolz.attr("open")(py::arg("rootdir") = path, py::arg("mode") = "a");
    table.attr("append")(data);
    table.attr("flush")();
    return table;
  });
}

py::object tv_delete(py::object self, py::object symbol, py::object force) {
  py::object path = shm_path(self, symbol);
  return under_lock(path, false, [&] {
    if (!qv::is_true(force) || qv::is_true(modules().os_path.attr("exists")(path))) modules().shutil.attr("rmtree")(path);
    return py::none();
  });
}

py::object tv_list(py::object self) { return modules().os.attr("listdir")(self.attr("path")); }

}  // namespace

QV_MODULE(tvbcolz, m) {
  const Modules mods = modules();
  m.attr("os") = mods.os;
  m.attr("shutil") = mods.shutil;
  m.attr("np") = mods.numpy;
  m.attr("bcolz") = mods.bcolz;
  m.attr("filelock") = mods.filelock;
  // `from quorvel.mod.talvo import setting`: the data path is fixed now, for the whole process.
  m.attr("setting") = py::module_::import("quorvel.mod.talvo.setting");

  qv::def_function(m, "lock", &lock, {{"rootdir"}, {"share", py::bool_(false)}});
  m.def("attach", &attach_table, py::arg("rootdir"), py::arg("mode") = "r");

  py::tuple slots = py::make_tuple("name", "path", "fields", "index", "index_col", "dtype", "single");
  qv::ClassBuilder(m, "TvBcolz", py::make_tuple(py::module_::import("builtins").attr("object")))
      .attr("__slots__", slots)
      .attr("_instance", py::dict())
      .attr("CACHE_PATH", m.attr("setting").attr("DATA_PATH"))
      .attr("name_config", tvbcolz::kind_table())
      .def_staticmethod("__new__", &tv_new, py::arg("cls"), py::arg("name"))
      .def("shm_path", &shm_path, py::arg("self"), py::arg("symbol"))
      .def("attach", &tv_attach, py::arg("self"), py::arg("symbol"), py::arg("mode") = "r")
      .def("create", &tv_create, py::arg("self"), py::arg("symbol"), py::arg("data"))
      .def("append", &tv_append, py::arg("self"), py::arg("symbol"), py::arg("data"))
      .def("delete", &tv_delete, py::arg("self"), py::arg("symbol"), py::arg("force") = false)
      .def("list", &tv_list, py::arg("self"))
      .finish();
}
