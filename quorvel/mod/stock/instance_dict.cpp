#include "instance_dict.hpp"

namespace instance_dict::detail {
namespace {

// `dict[names[i]] = values[i]` in order; with `skip_none`, a None is left to
// the None the dictionary already holds under that name.
void set_items(py::handle dict, Names names, Values values, bool skip_none) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (skip_none && values[i].is_none()) continue;
    if (PyDict_SetItem(dict.ptr(), names[i], values[i].ptr()) != 0) throw py::error_already_set();
  }
}

}  // namespace

bool judge(Verdict& verdict, PyTypeObject* type, Names names) {
  // The generic access in both directions, and a dictionary to hold the fields.
  bool direct = type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
                type->tp_dictoffset != 0;
  for (PyObject* name : names) {
    // The lookup also gives the type the version tag the verdict is checked against.
    PyObject* found = _PyType_Lookup(type, name);  // borrowed, no error raised
    // A data descriptor (a property, a slot) takes both reads and writes.
    if (found != nullptr && Py_TYPE(found)->tp_descr_set != nullptr) direct = false;
  }
  verdict.place.type = type;
  verdict.place.version = type->tp_version_tag;
  verdict.direct = direct;
  return direct;
}

py::object dict_of(py::handle obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(dict);
}

py::handle make_blank(Names names) {
  py::dict blank;
  for (PyObject* name : names) blank[name] = py::none();
  return blank.release();  // kept for the life of the process
}

void store(py::handle obj, Names names, Values values, py::handle blank) {
  py::object dict = dict_of(obj);
  // A new instance has an empty dictionary that nothing else holds (the
  // other reference is ours). Its dictionary is then made whole from the blank
  // one, in the same order, which costs less than adding each name.
  if (PyDict_GET_SIZE(dict.ptr()) == 0 && Py_REFCNT(dict.ptr()) == 2) {
    py::object filled = py::reinterpret_steal<py::object>(PyDict_Copy(blank.ptr()));
    if (!filled) throw py::error_already_set();
    set_items(filled, names, values, true);
    if (PyObject_GenericSetDict(obj.ptr(), filled.ptr(), nullptr) != 0) throw py::error_already_set();
    return;
  }
  set_items(dict, names, values, false);
}

void set_attributes(py::handle obj, Names names, Values values) {
  for (size_t i = 0; i < names.size(); ++i)
    if (PyObject_SetAttr(obj.ptr(), names[i], values[i].ptr()) != 0) throw py::error_already_set();
}

}  // namespace instance_dict::detail
