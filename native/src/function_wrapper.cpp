#include "qv/function_wrapper.hpp"
#include "qv/fast_function.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"

namespace qv {
namespace {

struct FunctionWrapper {
  WrappedCall call;
  std::optional<ShownParameters> parameters;
  py::object signature;  // `__signature__`: made on the first read, or set
};

// The type's call and binding slots, taken by the host directly: the same as
// its `__call__` and `__get__`, without pybind11's dispatcher between (an
// arguments tuple and a bound method per call, and the casts of each).
PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    auto& wrapper = py::handle(self).cast<FunctionWrapper&>();
    py::kwargs keywords = kwargs != nullptr ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
    return wrapper.call(py::reinterpret_borrow<py::args>(args), std::move(keywords)).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* get_slot(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// The wrapper type, registered once per extension module on first use (the
// class is made through the host, which may let the GIL go meanwhile). It is
// module-local so every module that links the helpers owns its own copy.
void register_wrapper_type() {
  (void)kept_for_process([] {
    // A private scope object, kept: the type is reached only through its instances.
    py::module_ scope(checked(PyModule_New("quorvel._wrappers")));
    py::class_<FunctionWrapper> cls(scope, "function", py::module_local(), py::dynamic_attr());
    cls.def("__call__",
            [](FunctionWrapper& self, py::args args, py::kwargs kwargs) {
              return self.call(std::move(args), std::move(kwargs));
            })
        .def("__get__",
             [](py::object self, py::object instance, py::object owner) {
               return checked(get_slot(self.ptr(), instance.ptr(), owner.ptr()));
             },
             py::arg("instance"), py::arg("owner") = py::none())
        // Made when first asked for; a wrapper with no parameters of its own
        // has none, so `inspect` follows `__wrapped__`.
        .def_property(
            "__signature__",
            [](FunctionWrapper& self) -> py::object {
              if (!self.signature) {
                if (!self.parameters) throw py::attribute_error("__signature__");
                self.signature = inspect_signature(*self.parameters);
              }
              return self.signature;
            },
            [](FunctionWrapper& self, py::object signature) { self.signature = std::move(signature); });
    // Set after the class is complete: defining its methods fills these slots
    // with the generic ones that look `__call__` and `__get__` up per call.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_call = call_slot;
    type->tp_descr_get = get_slot;
    PyType_Modified(type);
    return scope;
  });
}

py::object make_function_wrapper(WrappedCall call, std::optional<ShownParameters> parameters) {
  register_wrapper_type();
  return py::cast(FunctionWrapper{std::move(call), std::move(parameters), py::object()});
}

}  // namespace

py::object make_function_wrapper(WrappedCall call) { return make_function_wrapper(std::move(call), std::nullopt); }

py::object make_function_wrapper(WrappedCall call, const FunctionInfo& info) {
  py::object wrapper = make_function_wrapper(std::move(call), info.parameters);
  qv::set<"__name__">(wrapper, py::str(info.name));
  qv::set<"__qualname__">(wrapper, py::str(info.qualname.empty() ? info.name : info.qualname));
  qv::set<"__module__">(wrapper, py::str(info.module));
  qv::set<"__doc__">(wrapper, info.doc);
  if (info.defaults) qv::set<"__defaults__">(wrapper, info.defaults);
  return wrapper;
}

py::object wraps(py::object wrapped, WrappedCall call, const FunctionInfo& info) {
  py::object wrapper = make_function_wrapper(std::move(call), info);
  py::module_::import("functools").attr(qv::name<"update_wrapper">())(wrapper, wrapped);
  return wrapper;
}

py::object make_function(py::object impl, const FunctionInfo& info) {
  FunctionInfo shown = info;
  if (!shown.parameters) shown.parameters = pybind_parameters(impl);
  return make_function_wrapper(
      [impl](py::args args, py::kwargs kwargs) -> py::object { return impl(*args, **kwargs); }, shown);
}

}  // namespace qv
