// quorvel.mod.talvo.data.security_store: the instrument records, cached on
// disk as one pickle (default protocol, a list of dicts) fetched from the data
// service when missing, and turned into instrument objects by a record class.
//
// The file is loaded through the data-service client's restricted unpickler,
// so a file that names any other global is refused instead of run. A file that
// is there but cannot be loaded is reported as damaged and never refetched
// over. It is written whole through qv::replace_file: a failed or killed write
// leaves no file, and two first constructions at once both leave a complete
// one. It is never fetched again once written.
#include <pybind11/pybind11.h>

#include <string>

#include "../utils/tvrpc_parts.hpp"
#include "cache_dirs.hpp"
#include "qv/closing_file.hpp"
#include "qv/atomic_file.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

qv::ModuleGlobals globals;

const char* const kDoc = "合约通用转换函数，将pg里面的基本信息表转换为instrument";

// The records in the file at `f`, or an empty object when there is no file.
py::object read_cache(py::handle f) {
  py::bytes content;
  try {
    content = qv::closing_file(qv::lookup("builtins", "open")(f, "rb"),
                               [](py::handle file) { return qv::call_method<"read">(file); });
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_FileNotFoundError)) return py::object();
    if (!qv::is_ordinary(error)) throw;
    cache_dirs::raise_damaged(error, "instruments", f);
  }
  try {
    return tvrpc::load_reply_pickle(content);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    cache_dirs::raise_damaged(error, "instruments", f);
  }
}

// The built-in fetcher. An empty answer serves the construction that asked
// for it but is not cached: the next one asks the service again.
py::object process_fn(py::object, py::object f, py::object table) {
  py::object answer = globals.get<"tv_api">().attr("instruments")(py::arg("mod") = table);
  if (py::len(answer) == 0) return answer;
  py::bytes content = globals.get<"pickle">().attr("dumps")(answer);
  qv::replace_file(qv::fs_encoded(f), std::string_view(content));
  return answer;
}

void init(py::object self, py::object f, py::object table, py::object cls, py::object process_fn_arg) {
  py::object records = read_cache(f);
  if (!records)
    records = qv::is_true(process_fn_arg) ? process_fn_arg(f, table) : qv::call_method<"_process_fn">(self, f, table);
  py::list instruments;
  for (py::handle record : records) instruments.append(cls(record));
  qv::set<"_instruments">(self, instruments);
}

py::object get_all_instruments(py::object self) { return qv::get<"_instruments">(self); }

}  // namespace

QV_MODULE(security_store, m) {
  m.attr("pickle") = py::module_::import("pickle");
  py::object instrument = qv::import_from(m, "tvquant.model.instrument", "Instrument");
  qv::import_from(m, "quorvel.mod.talvo.utils.tvrpc", "tv_api");
  globals.bind(m);

  qv::ClassBuilder(m, "SecurityStore", py::module_::import("builtins").attr("object"))
      .doc(kDoc)
      .def("__init__", &init, py::arg("self"), py::arg("f"), py::arg("table"), py::arg("cls") = instrument,
           py::arg("process_fn") = py::none())
      .def("_process_fn", &process_fn, py::arg("self"), py::arg("f"), py::arg("table"))
      .def("get_all_instruments", &get_all_instruments, py::arg("self"))
      .finish();
}
