#include "direct_construction.hpp"

#include <array>
#include <vector>

#include "qv/names.hpp"
#include "qv/host_internals.hpp"

namespace direct_construction {
namespace {

// A class called directly, the `__init__` it had when enabled, and the
// version tag under which it was last found unchanged (0: not found so).
struct DirectClass {
  PyTypeObject* type;
  PyObject* init;
  unsigned int version;
};

std::vector<DirectClass>& direct_classes() {
  static std::vector<DirectClass> classes;
  return classes;
}

DirectClass* find(PyObject* cls) {
  for (DirectClass& entry : direct_classes())
    if (reinterpret_cast<PyObject*>(entry.type) == cls) return &entry;
  return nullptr;
}

bool version_holds(const DirectClass& entry) {
  const PyTypeObject* type = entry.type;
  return entry.version != 0 && type->tp_version_tag == entry.version
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
         && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)
#endif
      ;
}

// Whether a call of the class is still "allocate, then the kept __init__".
bool still_direct(DirectClass& entry) {
  PyTypeObject* type = entry.type;
  // A metaclass assigned later brings its own __call__.
  if (Py_TYPE(type) != &PyType_Type) return false;
  if (version_holds(entry)) return true;
  // The lookup also gives the class the version tag the answer is kept under.
  const bool direct = qv::type_lookup(type, qv::name<"__init__">()) == entry.init &&
                      type->tp_new == PyBaseObject_Type.tp_new && !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT);
  entry.version = direct ? type->tp_version_tag : 0;
  return direct;
}

// The host's call of the class (`type.__call__`), from a vector call.
PyObject* call_as_host(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::tuple positional(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
  py::object keywords;
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    keywords = py::dict();
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
      if (PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) != 0) return nullptr;
  }
  return Py_TYPE(cls)->tp_call(cls, positional.ptr(), keywords.ptr());
}

// `init(self, *args, **keywords)` through the vector call, without a tuple.
PyObject* call_init(PyObject* init, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
  if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
    // The caller lets the slot before the arguments be borrowed for `self`.
    PyObject** with_self = const_cast<PyObject**>(args) - 1;
    PyObject* kept = with_self[0];
    with_self[0] = self;
    PyObject* result = PyObject_Vectorcall(init, with_self, static_cast<size_t>(nargs + 1), kwnames);
    with_self[0] = kept;
    return result;
  }
  std::array<PyObject*, 8> small;
  std::vector<PyObject*> large;
  PyObject** with_self = small.data();
  if (total + 1 > static_cast<Py_ssize_t>(small.size())) {
    large.resize(static_cast<size_t>(total + 1));
    with_self = large.data();
  }
  with_self[0] = self;
  for (Py_ssize_t i = 0; i < total; ++i) with_self[i + 1] = args[i];
  return PyObject_Vectorcall(init, with_self, static_cast<size_t>(nargs + 1), kwnames);
}

// The class's vector call: what `type.__call__` does for such a class.
PyObject* construct(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  DirectClass* entry = find(cls);
  if (entry == nullptr || !still_direct(*entry)) return call_as_host(cls, args, PyVectorcall_NARGS(nargsf), kwnames);
  PyTypeObject* type = entry->type;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  PyObject* result = call_init(entry->init, self, args, nargsf, kwnames);
  if (result == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  if (result != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(result);
  return self;
}

}  // namespace

void enable(py::handle cls) {
  if (!PyType_Check(cls.ptr())) throw py::type_error("direct construction applies to classes only");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* init = qv::type_lookup(type, qv::name<"__init__">());
  if (init == nullptr || !PyVectorcall_Function(init))
    throw py::type_error("the class's __init__ takes no vector call");
  DirectClass entry{type, Py_NewRef(init), 0};
  Py_INCREF(cls.ptr());
  still_direct(entry);
  direct_classes().push_back(entry);
  type->tp_vectorcall = construct;
}

}  // namespace direct_construction
