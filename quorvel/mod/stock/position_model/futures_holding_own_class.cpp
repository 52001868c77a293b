// FuturesHolding: the class as this module made it, so that members of its
// own instances may read one another straight from C++.
//
// A member read as `self.<member>` goes through the host's lookup: the type's
// namespace (a property there wins over the instance dictionary), then the
// property's getter. While the class and its bases are unchanged, and the
// class has no attribute hook of its own, that lookup ends at the getter this
// module put there, so calling the getter's C++ body (or, for a guarded
// property, its body kept when the guard would keep it) gives what the lookup
// would give. The host drops a type's version tag on any change to it or to a
// base, and the tag recorded here then no longer matches.
#include "futures_holding_members.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {

void adopt_class(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The host's own lookup gives the class its version tag.
  _PyType_Lookup(type, qv::name<"__init__">().ptr());
  const bool plain_lookup = type->tp_getattro == PyObject_GenericGetAttr;
  own_class = plain_lookup ? qv::ClassVersion::of(type) : qv::ClassVersion{};
}

}  // namespace futures_holding
