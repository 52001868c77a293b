// Loading a reply's pickles without letting the reply run code.
//
// A pickle names the callables that rebuild its objects (`os.system` as easily
// as `pandas.DataFrame`), and plain `pickle.loads` imports and calls whatever it
// names. Replies are therefore loaded by an Unpickler whose `find_class`
// answers only the globals that frames, indexes, time stamps, categoricals,
// numpy arrays, dtypes and scalars (numpy 1 and 2 names), dates, decimals,
// sets and bytes need; any other global is refused before it is imported or
// called. The wire format is unchanged.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>

#include "qv/class_builder.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "tvrpc_parts.hpp"

namespace tvrpc {
namespace {

// "module name" pairs as the host's find_class receives them after its
// Python 2 name mapping. Each is a class or a rebuild function of one of the
// kinds above; none imports or calls anything the reply chooses beyond them.
const std::unordered_set<std::string>& admitted_globals() {
  static const std::unordered_set<std::string> admitted = {
      // Containers, numbers and bytes the pickle opcodes cannot express.
      "builtins set", "builtins frozenset", "builtins bytearray", "builtins complex", "builtins slice",
      "builtins object", "_codecs encode", "copyreg _reconstructor",
      // Dates, times, zones and decimals.
      "datetime date", "datetime datetime", "datetime time", "datetime timedelta", "datetime timezone",
      "decimal Decimal", "pytz _p", "pytz _UTC", "zoneinfo ZoneInfo._unpickle",
      // numpy arrays, dtypes and scalars, under numpy 2 and numpy 1 names.
      "numpy ndarray", "numpy dtype", "numpy._core.multiarray _reconstruct", "numpy._core.multiarray scalar",
      "numpy._core.numeric _frombuffer", "numpy.core.multiarray _reconstruct", "numpy.core.multiarray scalar",
      "numpy.core.numeric _frombuffer",
      // pandas frames, series and their blocks.
      "pandas.core.frame DataFrame", "pandas.core.series Series", "pandas.core.internals.managers BlockManager",
      "pandas.core.internals.managers SingleBlockManager", "pandas._libs.internals _unpickle_block",
      "pandas.core.internals.blocks new_block", "pandas._libs.arrays __pyx_unpickle_NDArrayBacked",
      // Indexes.
      "pandas.core.indexes.base Index", "pandas.core.indexes.base _new_Index", "pandas.core.indexes.range RangeIndex",
      "pandas.core.indexes.multi MultiIndex", "pandas.core.indexes.category CategoricalIndex",
      "pandas.core.indexes.datetimes DatetimeIndex", "pandas.core.indexes.datetimes _new_DatetimeIndex",
      "pandas.core.indexes.timedeltas TimedeltaIndex", "pandas.core.indexes.period PeriodIndex",
      // Time stamps, time differences, periods and index frequencies.
      "pandas._libs.tslibs.timestamps _unpickle_timestamp", "pandas._libs.tslibs.timedeltas _timedelta_unpickle",
      "pandas._libs.tslibs.nattype __nat_unpickle", "pandas._libs.tslibs.period Period",
      "pandas.core.arrays.datetimes DatetimeArray", "pandas.core.arrays.timedeltas TimedeltaArray",
      "pandas.core.arrays.period PeriodArray", "pandas.core.dtypes.dtypes DatetimeTZDtype",
      "pandas.core.dtypes.dtypes PeriodDtype", "pandas._libs.tslibs.offsets Day",
      "pandas._libs.tslibs.offsets Hour", "pandas._libs.tslibs.offsets Minute", "pandas._libs.tslibs.offsets Second",
      "pandas._libs.tslibs.offsets Milli", "pandas._libs.tslibs.offsets Micro", "pandas._libs.tslibs.offsets Nano",
      "pandas._libs.tslibs.offsets BusinessDay", "pandas._libs.tslibs.offsets Week",
      "pandas._libs.tslibs.offsets MonthEnd", "pandas._libs.tslibs.offsets MonthBegin",
      "pandas._libs.tslibs.offsets QuarterEnd", "pandas._libs.tslibs.offsets YearEnd",
      // Categoricals and the nullable number and flag columns.
      "pandas.core.arrays.categorical Categorical", "pandas.core.dtypes.dtypes CategoricalDtype",
      "pandas.core.arrays.integer IntegerArray", "pandas.core.arrays.integer Int64Dtype",
      "pandas.core.arrays.integer Int32Dtype", "pandas.core.arrays.floating FloatingArray",
      "pandas.core.arrays.floating Float64Dtype", "pandas.core.arrays.boolean BooleanArray",
      "pandas.core.arrays.boolean BooleanDtype",
  };
  return admitted;
}

// The names a Python 2 pickle uses for today's modules (`__builtin__ set`),
// mapped as the host's own find_class maps them.
void map_old_names(py::object& module, py::object& name) {
  const py::object& name_mapping = qv::kept_for_process([] { return qv::lookup("_compat_pickle", "NAME_MAPPING"); });
  const py::object& import_mapping =
      qv::kept_for_process([] { return qv::lookup("_compat_pickle", "IMPORT_MAPPING"); });
  py::tuple key = py::make_tuple(module, name);
  PyObject* mapped = PyDict_GetItemWithError(name_mapping.ptr(), key.ptr());
  if (!mapped && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  if (mapped) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(mapped);
    module = pair[0];
    name = pair[1];
    return;
  }
  PyObject* renamed = PyDict_GetItemWithError(import_mapping.ptr(), module.ptr());
  if (!renamed && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  if (renamed) module = py::reinterpret_borrow<py::object>(renamed);
}

// `find_class(module, name)`: the admitted global, else UnpicklingError.
py::object find_admitted_class(py::object /*self*/, py::object module, py::object name) {
  if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr()))
    qv::raise(qv::lookup("pickle", "UnpicklingError"), "a global's module and name must be texts");
  map_old_names(module, name);
  const std::string module_text = module.cast<std::string>();
  const std::string name_text = name.cast<std::string>();
  if (!admitted_globals().contains(module_text + " " + name_text))
    qv::raise(qv::lookup("pickle", "UnpicklingError"),
              "global '" + module_text + "." + name_text + "' is not admitted in a data-service reply");
  py::object found = py::module_::import(module_text.c_str());
  for (py::handle part : py::str(name).attr("split")(".")) found = found.attr(part);
  return found;
}

const py::object& reply_unpickler_class() {
  return qv::kept_for_process([] {
    py::module_ module = py::module_::import(kModule);
    return qv::ClassBuilder(module, "_ReplyUnpickler", qv::lookup("pickle", "Unpickler"))
        .def("find_class", &find_admitted_class, py::arg("self"), py::arg("module"), py::arg("name"))
        .make();
  });
}

}  // namespace

py::object load_reply_pickle(py::handle data) {
  py::object stream = qv::lookup("io", "BytesIO")(data);
  return qv::call_method<"load">(reply_unpickler_class()(stream));
}

}  // namespace tvrpc
