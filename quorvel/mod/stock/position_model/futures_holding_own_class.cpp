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

void adopt_class(py::handle cls) { own_class = qv::ClassVersion::of_plain_class(cls); }

}  // namespace futures_holding
