// FuturesHolding: the class as this module made it, so that members of its
// own instances may read one another straight from C++.
//
// A member read as `self.<member>` goes through the host's lookup: the type's
// namespace (a property there wins over the instance dictionary), then the
// property's getter. While the class and its bases are unchanged, and the
// class has no attribute hook of its own, that lookup ends at the getter this
// module put there, so calling the getter's C++ body (or, for a guarded
// property, the guard's wrapper) gives what the lookup would give. The host
// drops a type's version tag on any change to it or to a base, and the tag
// recorded here then no longer matches.
#include <utility>
#include <vector>

#include "futures_holding_members.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace {

// Kept for the life of the process, like the imports.
std::vector<const char*>* guarded_names = nullptr;
std::vector<std::pair<py::handle, py::object>>* guarded_getters = nullptr;

}  // namespace

void note_guarded(const char* name) {
  if (guarded_names == nullptr) guarded_names = new std::vector<const char*>();
  guarded_names->push_back(name);
}

void adopt_class(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (guarded_getters == nullptr) guarded_getters = new std::vector<std::pair<py::handle, py::object>>();
  guarded_getters->clear();
  for (const char* name : *guarded_names) {
    py::handle key = qv::interned(name);
    PyObject* member = PyDict_GetItemWithError(type->tp_dict, key.ptr());
    if (member == nullptr) throw py::error_already_set();
    guarded_getters->emplace_back(key, qv::get<"fget">(member));
  }
  guarded_names->clear();
  // The host's own lookup gives the class its version tag.
  _PyType_Lookup(type, qv::name<"__init__">().ptr());
  const bool plain_lookup = type->tp_getattro == PyObject_GenericGetAttr;
  own_class = plain_lookup ? qv::ClassVersion::of(type) : qv::ClassVersion{};
}

py::handle guarded_getter(py::handle name) {
  for (const auto& [key, getter] : *guarded_getters)
    if (key.ptr() == name.ptr()) return getter;
  qv::raise(PyExc_SystemError, "no guarded getter is recorded under that name");
}

}  // namespace futures_holding
