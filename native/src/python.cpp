#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/host_internals.hpp"
#include "qv/kept.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

void raise(py::handle exception_type, const std::string& message) {
  PyErr_SetString(exception_type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise(py::handle exception_type) {
  PyErr_SetNone(exception_type.ptr());
  throw py::error_already_set();
}

void raise_instance(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

void reraise_handled_exception() {
  PyObject* handled = PyErr_GetHandledException();  // new reference, or None
  if (handled == nullptr || handled == Py_None) {
    Py_XDECREF(handled);
    raise(PyExc_RuntimeError, "No active exception to reraise");
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(handled));
  Py_INCREF(type);
  PyErr_Restore(type, handled, PyException_GetTraceback(handled));  // steals all three
  throw py::error_already_set();
}

bool equals(py::handle a, py::handle b) {
  py::object result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  return checked_status(PyObject_IsTrue(result.ptr())) == 1;
}

namespace {

// Whether `type` derives from the standard enumeration base. The last few
// enumeration classes asked about are remembered with their version tags (a
// change of bases drops the tag), as one call site meets sides, position
// effects and event types in turn.
bool is_enumeration(PyTypeObject* type) {
  static ClassVersion known[4];
  static size_t next = 0;
  for (const ClassVersion& seen : known)
    if (seen.matches(type)) return true;
  auto* const enum_base =
      reinterpret_cast<PyTypeObject*>(kept_for_process([] { return lookup("enum", "Enum"); }).ptr());
  if (!PyType_IsSubtype(type, enum_base)) return false;
  known[next] = ClassVersion::of(type);
  next = (next + 1) % 4;
  return true;
}

}  // namespace

bool same_member(py::handle a, py::handle b) {
  PyTypeObject* type = Py_TYPE(a.ptr());
  // Identity answers for members only: any other object (a NaN) may be unequal to itself.
  if (type == Py_TYPE(b.ptr()) && is_enumeration(type)) return a.is(b);
  return equals(a, b);
}

bool is_true(py::handle value) {
  const int truth = checked_status(PyObject_IsTrue(value.ptr()));
  return truth == 1;
}

std::vector<py::object> unpack(py::handle value, size_t count) {
  // A tuple or list of exactly `count` items is read in place, as the host's
  // own unpacking reads it; any other value is iterated.
  PyObject* object = value.ptr();
  if ((PyTuple_CheckExact(object) || PyList_CheckExact(object)) &&
      PySequence_Fast_GET_SIZE(object) == static_cast<Py_ssize_t>(count)) {
    std::vector<py::object> items;
    items.reserve(count);
    PyObject** in_place = PySequence_Fast_ITEMS(object);
    for (size_t i = 0; i < count; ++i) items.push_back(py::reinterpret_borrow<py::object>(in_place[i]));
    return items;
  }
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
  if (!iterator) {
    // by hand: a TypeError is the answer "not iterable", told in the host's words
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) + " object");
  }
  std::vector<py::object> items;
  while (items.size() <= count) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is the end
      break;
    }
    items.push_back(std::move(item));
  }
  if (items.size() > count)
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
  if (items.size() < count)
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                std::to_string(items.size()) + ")");
  return items;
}

py::object to_int(py::handle value) {
  return checked(PyNumber_Long(value.ptr()));
}

py::object imported(const char* module) {
  // A module already imported is taken from sys.modules, as `import` would,
  // without the import machinery's cost.
  py::object loaded = py::reinterpret_steal<py::object>(PyImport_GetModule(interned(module).ptr()));
  if (!loaded && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone: not imported
  // Not imported yet, or blocked by a None entry: the import proper loads it or raises ImportError.
  if (!loaded || loaded.is_none()) return py::module_::import(module);
  return loaded;
}

py::object lookup(const char* module, const char* name) { return imported(module).attr(interned(name)); }

namespace {

// Whether reading `get_instance` through `cls` only binds a Python function to
// it: a class of the metaclass `type` keeping a class method over a function
// (another descriptor may answer differently at each read).
bool binds_plainly(py::handle cls) {
  if (!Py_IS_TYPE(cls.ptr(), &PyType_Type)) return false;
  PyObject* found = type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name<"get_instance">());
  return found != nullptr && Py_IS_TYPE(found, &PyClassMethod_Type) &&
         PyFunction_Check(get<"__func__">(found).ptr());
}

}  // namespace

py::object environment() {
  // Reading a class method through its class binds it anew each time; when
  // that only binds a Python function to the class, the bound method is kept
  // while the name `Environment` in the engine's module is the same class and
  // that class (with its bases) is unchanged. A replaced class, a replaced or
  // patched method, or anything else is read the usual way.
  static ClassVersion bound_to;
  static PyObject* bound_method = nullptr;  // a strong reference kept for the process
  py::object cls = global<"tvquant.environment", "Environment">();
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (bound_to.matches(type)) return call(py::handle(bound_method));
  if (!binds_plainly(cls)) return call_method<"get_instance">(cls);
  py::object method = get<"get_instance">(cls);
  Py_XDECREF(bound_method);
  bound_method = method.release().ptr();
  bound_to = ClassVersion::of(type);  // the lookups gave the class its version tag
  return call(py::handle(bound_method));
}

std::optional<double> float_value(py::handle value) {
  const double as_double = PyFloat_AsDouble(value.ptr());
  // by hand: -1.0 is also a value; a TypeError, ValueError or OverflowError is the answer "no float"
  if (as_double != -1.0 || !PyErr_Occurred()) return as_double;
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
      !PyErr_ExceptionMatches(PyExc_OverflowError))
    throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

bool is_nan(py::handle value) {
  PyObject* object = value.ptr();
  if (PyFloat_Check(object)) return std::isnan(PyFloat_AS_DOUBLE(object));
  if (PyLong_Check(object) || value.is_none()) return false;
  // numpy floating scalars and other objects with a float value: those whose
  // type has `__float__`, as `float()` looks for it.
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || number->nb_float == nullptr) return false;
  const std::optional<double> as_double = float_value(value);
  return as_double && std::isnan(*as_double);
}

py::object nan() { return py::float_(std::nan("")); }

bool assertions_enabled() { return lookup("sys", "flags").attr(qv::name<"optimize">()).cast<int>() == 0; }

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
  return getattr_or(obj, interned(name), fallback);
}

py::object getattr_or(py::handle obj, py::handle name, py::handle fallback) {
  // The host's optional lookup: the same answer as reading the attribute and
  // clearing an AttributeError, without making the error where the generic
  // lookup finds nothing (a None or a record without the field, on hot paths).
  PyObject* value = nullptr;
  const int found = checked_status(optional_attr(obj, name, &value));
  if (found > 0) return py::reinterpret_steal<py::object>(value);
  return py::reinterpret_borrow<py::object>(fallback);
}

bool has_attr(py::handle obj, const char* name) {
  PyObject* value = nullptr;
  const int found = checked_status(optional_attr(obj, interned(name), &value));
  Py_XDECREF(value);
  return found > 0;
}

bool is_nan_or_inf(py::handle value) {
  const double as_double = PyFloat_AsDouble(value.ptr());
  if (as_double == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1.0 is also a value
  return std::isnan(as_double) || std::isinf(as_double);
}

namespace {

// Looks texts up by std::string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

py::handle interned(const char* text) {
  // Most callers pass texts with a fixed address (literals, tables), so a
  // small table keyed by the address answers first; the text is compared too,
  // since an address may be reused for another text. The names are made once
  // and never released: they outlive every module that keeps them. Only
  // reached with the GIL held, so the tables need no lock.
  struct Recent {
    const char* address = nullptr;
    PyObject* name = nullptr;
    const char* text = nullptr;  // the name's own UTF-8 form
  };
  static Recent recent[1024];
  Recent& slot = recent[(reinterpret_cast<uintptr_t>(text) >> 3) & 1023];
  if (slot.address == text && std::strcmp(slot.text, text) == 0) return slot.name;

  static auto* names = new std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>();
  PyObject* name = nullptr;
  if (auto found = names->find(std::string_view(text)); found != names->end()) {
    name = found->second;
  } else {
    name = checked(PyUnicode_InternFromString(text)).release().ptr();  // kept for the process
    names->emplace(text, name);
  }
  const char* own_text = PyUnicode_AsUTF8(name);
  if (own_text == nullptr) throw py::error_already_set();  // by hand: a buffer the text owns, not a reference
  slot = {text, name, own_text};
  return name;
}

}  // namespace qv
