#include "qv/python.hpp"
#include "qv/names.hpp"

namespace qv {

namespace {

// `getattr(owner, name)`, or an empty object when the owner has no such
// attribute; any other error of the read propagates.
py::object attribute_or_null(py::handle owner, py::handle name) { return getattr_or(owner, name, py::handle()); }

// Whether the module's spec says it is still running its body, as the host
// judges it for its circular-import text.
bool still_initializing(py::handle package) {
  PyObject* spec = PyObject_GetAttrString(package.ptr(), "__spec__");
  if (spec == nullptr) {  // by hand: a package without a readable spec is not being imported, as the host judges it
    PyErr_Clear();
    return false;
  }
  PyObject* flag = PyObject_GetAttrString(spec, "_initializing");
  Py_DECREF(spec);
  if (flag == nullptr) {  // by hand: no flag: not being imported
    PyErr_Clear();
    return false;
  }
  int initializing = PyObject_IsTrue(flag);
  Py_DECREF(flag);
  if (initializing < 0) PyErr_Clear();  // by hand: a flag without a truth value: not being imported
  return initializing > 0;
}

// The ImportError the host's from-import raises when the package has no such
// name, with the same text, `name` and `path`.
[[noreturn]] void raise_cannot_import(py::handle package, py::handle package_name, py::handle name) {
  py::object shown_package = package_name ? py::reinterpret_borrow<py::object>(package_name)
                                          : py::str("<unknown module name>");
  PyObject* path = PyModule_Check(package.ptr()) ? PyModule_GetFilenameObject(package.ptr()) : nullptr;
  py::object file = py::reinterpret_steal<py::object>(path);
  PyErr_Clear();  // by hand: a package without a file: the message names none
  py::object message;
  if (!file || !PyUnicode_Check(file.ptr())) {
    file = py::object();
    message = checked(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(),
                                           shown_package.ptr()));
  } else {
    const char* form = still_initializing(package)
                           ? "cannot import name %R from partially initialized module %R "
                             "(most likely due to a circular import) (%S)"
                           : "cannot import name %R from %R (%S)";
    message = checked(PyUnicode_FromFormat(form, name.ptr(), shown_package.ptr(), file.ptr()));
  }
  PyErr_SetImportError(message.ptr(), package_name.ptr(), file.ptr());
#if PY_VERSION_HEX >= 0x030C0000
  // The host also names what was asked for, for its suggestions.
  PyObject* error = PyErr_GetRaisedException();
  // by hand: the name is only a hint for the host's suggestions
  if (PyObject_SetAttrString(error, "name_from", name.ptr()) < 0) PyErr_Clear();
  PyErr_SetRaisedException(error);
#endif
  throw py::error_already_set();
}

}  // namespace

py::object from_import(const char* module, const char* name) {
  py::handle key = interned(name);
  py::object package = imported(module);
  if (py::object value = attribute_or_null(package, key)) return value;

  // A package without the attribute: the host's import with a from-list loads
  // the submodule `module.name`, which binds it in the package; an error of the
  // submodule's own body, or of a module it imports, reaches the importer.
  if (attribute_or_null(package, qv::name<"__path__">())) {
    py::tuple from_list = py::make_tuple(py::reinterpret_borrow<py::object>(key));
    (void)checked(PyImport_ImportModuleLevelObject(interned(module).ptr(), nullptr, nullptr, from_list.ptr(), 0));
    if (py::object value = attribute_or_null(package, key)) return value;
  }

  // The submodule may be in sys.modules without being bound yet (a circular import).
  py::object package_name = attribute_or_null(package, qv::name<"__name__">());
  if (package_name && !PyUnicode_Check(package_name.ptr())) package_name = py::object();
  if (package_name) {
    py::object full_name = checked(PyUnicode_FromFormat("%U.%U", package_name.ptr(), key.ptr()));
    py::object submodule = py::reinterpret_steal<py::object>(PyImport_GetModule(full_name.ptr()));
    if (submodule) return submodule;
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone: not in sys.modules
  }
  raise_cannot_import(package, package_name, key);
}

py::object import_from(py::module_& target, const char* module, const char* name, const char* as_name) {
  py::object value = from_import(module, name);
  target.attr(as_name != nullptr ? as_name : name) = value;
  return value;
}

}  // namespace qv
