// FuturesHolding: the running engine environment, asked for at every use.
//
// `Environment.get_instance()` is asked for on every engine look-up (several
// per fill). Reading a class method through its class binds it anew each
// time; when that only binds a Python function to the class, the bound method
// is kept while the name `Environment` in the engine's module is the same
// class and that class (with its bases) is unchanged. A replaced class, a
// replaced or patched method, or anything else is read the usual way.
#include "futures_holding_members.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace {

// The class the method was bound to, and the bound method: a strong
// reference kept for the life of the process.
ClassVersion bound_to;
PyObject* bound_method = nullptr;

// Whether reading `get_instance` through `cls` only binds a Python function to
// it: a class of the metaclass `type` keeping a class method over a function
// (another descriptor may answer differently at each read).
bool binds_plainly(py::handle cls) {
  if (!Py_IS_TYPE(cls.ptr(), &PyType_Type)) return false;
  PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), qv::name<"get_instance">().ptr());
  return found != nullptr && Py_IS_TYPE(found, &PyClassMethod_Type) &&
         PyFunction_Check(qv::get<"__func__">(found).ptr());
}

}  // namespace

py::object engine() {
  py::object cls = qv::global<"tvquant.environment", "Environment">();
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (bound_to.matches(type)) return qv::call(py::handle(bound_method));
  if (!binds_plainly(cls)) return qv::call_method<"get_instance">(cls);
  py::object method = qv::get<"get_instance">(cls);
  Py_XDECREF(bound_method);
  bound_method = method.release().ptr();
  bound_to = ClassVersion::of(type);  // the lookups gave the class its version tag
  return qv::call(py::handle(bound_method));
}

}  // namespace futures_holding
