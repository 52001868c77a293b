// quorvel.mod.talvo.data._cal_adapter: one name per divider search, whatever
// container the keys come in. A numpy array goes to the array search of
// `_calendar_helpers` with its column 0; anything else (a bcolz table, any
// table keyed by [row, 0]) goes to `_cal_search` unchanged.
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/fast_function.hpp"
#include "qv/module.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kQualname = "_wrapfunc.<locals>._divider_func";

// The body of one dispatcher: `def _divider_func(dividers, *args, **kwargs)`.
// It is called on every offset bar, so the call is passed on as a vector call
// without building a tuple or a dictionary.
class DividerDispatch final : public qv::FastBody {
 public:
  DividerDispatch(py::object array_fn, py::object bcolz_fn, py::object ndarray)
      : array_fn_(std::move(array_fn)), bcolz_fn_(std::move(bcolz_fn)), ndarray_(std::move(ndarray)) {}

  std::optional<qv::ShownParameters> shown_parameters() const override {
    return qv::ShownParameters{{"dividers"},
                               {"args", qv::ShownParameter::Kind::var_positional},
                               {"kwargs", qv::ShownParameter::Kind::var_keyword}};
  }

  PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) override {
    try {
      return dispatch(args, nargs, kwnames).release().ptr();
    } catch (...) {
      qv::set_error_from_current_exception();
      return nullptr;
    }
  }

 private:
  py::object dispatch(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Where `dividers` came: the first positional argument or a keyword.
    Py_ssize_t keyword_at = -1;
    if (nargs == 0) {
      for (Py_ssize_t k = 0; k < nkw && keyword_at < 0; ++k)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), qv::name<"dividers">().ptr()) == 0) keyword_at = k;
      if (keyword_at < 0) {
        throw py::type_error(std::string(kQualname) + "() missing 1 required positional argument: 'dividers'");
      }
    }
    py::handle dividers(nargs > 0 ? args[0] : args[keyword_at]);

    const int is_array = qv::checked_status(PyObject_IsInstance(dividers.ptr(), ndarray_.ptr()));
    const py::object& function = is_array ? array_fn_ : bcolz_fn_;
    py::object keys = is_array ? py::object(dividers[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)])
                               : py::reinterpret_borrow<py::object>(dividers);

    // The keys first, then the other positional arguments, then the keywords
    // but `dividers`.
    std::vector<PyObject*> call_args{keys.ptr()};
    py::list kept_names;
    for (Py_ssize_t i = 1; i < nargs; ++i) call_args.push_back(args[i]);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (k == keyword_at) continue;
      call_args.push_back(args[nargs + k]);
      kept_names.append(PyTuple_GET_ITEM(kwnames, k));
    }
    const Py_ssize_t positional = nargs > 0 ? nargs : 1;
    py::tuple names(kept_names);
    return qv::checked(PyObject_Vectorcall(function.ptr(), call_args.data(), static_cast<size_t>(positional),
                                           PyTuple_GET_SIZE(names.ptr()) ? names.ptr() : nullptr));
  }

  py::object array_fn_, bcolz_fn_, ndarray_;
};

py::object wrapfunc(py::object array_fn, py::object bcolz_fn) {
  const py::object& ndarray = qv::kept_for_process([] { return py::module_::import("numpy").attr("ndarray"); });
  return qv::make_fast_function(std::make_unique<DividerDispatch>(array_fn, bcolz_fn, ndarray),
                                {"_divider_func", kQualname, py::str("quorvel.mod.talvo.data._cal_adapter"), py::none()});
}

}  // namespace

QV_MODULE(_cal_adapter, m) {
  qv::import_from(m, "numpy", "ndarray");
  // `from quorvel.mod.talvo.data import _calendar_helpers as array_bisect`, and the same for `_cal_search`.
  m.attr("array_bisect") = py::module_::import("quorvel.mod.talvo.data._calendar_helpers");
  m.attr("bcolz_bisect") = py::module_::import("quorvel.mod.talvo.data._cal_search");
  qv::def_function(m, "_wrapfunc", &wrapfunc, {{"array_fn"}, {"bcolz_fn"}});

  py::object array_bisect = m.attr("array_bisect");
  py::object bcolz_bisect = m.attr("bcolz_bisect");
  // Each dispatcher: its array search, then the `_cal_search` function.
  const std::pair<const char*, const char*> dispatchers[] = {
      {"get_divider_idx", "get_divider_fdx"},           {"get_divider_fdx", "get_divider_fdx"},
      {"next_divider_idx", "next_divider_fdx"},         {"next_divider_fdx", "next_divider_fdx"},
      {"previous_divider_idx", "previous_divider_fdx"}, {"previous_divider_fdx", "previous_divider_fdx"},
      {"ensure_divider_idx", "ensure_divider_fdx"},     {"ensure_divider_fdx", "ensure_divider_fdx"},
  };
  py::object make = m.attr("_wrapfunc");
  for (const auto& [name, search] : dispatchers)
    m.attr(name) = make(py::arg("array_fn") = array_bisect.attr(name), py::arg("bcolz_fn") = bcolz_bisect.attr(search));
}
