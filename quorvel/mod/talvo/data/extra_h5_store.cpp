// quorvel.mod.talvo.data.extra_h5_store: the answers of the data service's
// extra queries, cached on disk as one feather file per query text.
//
// An entry is named by the MD5 of the query's Base64 text and is written once,
// at the first miss. It is written whole to a file beside it and renamed into
// place, so a failed or concurrent write never leaves a truncated entry that
// would fail every later read; the writer's error still reaches the caller.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/closing_file.hpp"
#include "qv/atomic_file.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

qv::ModuleGlobals globals;

const char* const kDoc = "根据sql获取数据，将pg里面的基本信息存储为hdf文件";

void make_folder(py::handle path) { qv::lookup("os", "makedirs")(path, py::arg("exist_ok") = true); }

void init(py::object self) {
  qv::set<"path">(self, qv::lookup("os.path", "join")(qv::get<"INFO_PATH">(globals.get<"setting">()),
                                                      "extra_store.h5"));
}

py::object enter(py::object self) {
  make_folder(qv::get<"path">(self));
  return self;
}

py::object leave(py::object, py::object, py::object, py::object) { return py::none(); }

// The frame as feather bytes, written by pyarrow's writer with its defaults.
std::string feather_bytes(py::handle answer) {
  py::object buffer = qv::lookup("io", "BytesIO")();
  globals.get<"feather">().attr("write_feather")(answer, buffer);
  return qv::call_method<"getvalue">(buffer).cast<std::string>();
}

py::object read_query(py::object self, py::object sql) {
  if (!PyUnicode_Check(sql.ptr()))
    qv::raise(PyExc_TypeError, std::string("sql must be text, not ") + Py_TYPE(sql.ptr())->tp_name);
  py::object encoded = qv::lookup("base64", "b64encode")(qv::call_method<"encode">(sql, "utf-8"));
  py::object digest = qv::call_method<"hexdigest">(qv::lookup("hashlib", "md5")(encoded));
  py::object folder = qv::get<"path">(self);
  py::object entry = qv::lookup("os.path", "join")(folder, digest);

  try {
    return qv::closing_file(qv::lookup("builtins", "open")(entry, "rb"), [](py::handle file) -> py::object {
      return globals.get<"feather">().attr("read_feather")(file);
    });
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_FileNotFoundError)) throw;
  }

  py::object answer =
      globals.get<"tv_api">().attr("extra_h5_store")(py::arg("sql") = qv::call_method<"decode">(encoded, "ascii"));
  const std::string content = feather_bytes(answer);
  // A store never entered still keeps the answer.
  make_folder(folder);
  qv::replace_file(qv::fs_encoded(entry), content);
  return answer;
}

}  // namespace

QV_MODULE(extra_h5_store, m) {
  m.attr("os") = py::module_::import("os");
  m.attr("setting") = py::module_::import("quorvel.mod.talvo.setting");
  qv::import_from(m, "quorvel.mod.talvo.utils.tvrpc", "tv_api");
  m.attr("feather") = py::module_::import("pyarrow.feather");
  globals.bind(m);

  qv::ClassBuilder(m, "ExtraH5Store", py::module_::import("builtins").attr("object"))
      .doc(kDoc)
      .def("__init__", &init, py::arg("self"))
      .def("__enter__", &enter, py::arg("self"))
      .def("__exit__", &leave, py::arg("self"), py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"))
      .def("read", &read_query, py::arg("self"), py::arg("sql"))
      .finish();
}
