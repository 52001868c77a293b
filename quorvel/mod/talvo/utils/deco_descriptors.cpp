// The cached-value descriptors: a one-argument function turned into an
// attribute computed on demand.
//
// - lazy_property stores the value on the instance under the function's name;
// - lazyval memoises per instance in a weak-keyed dictionary and refuses
//   assignment; ttllazyval adds a time to live (host wall clock, looked up at
//   each read); the class forms key the memo by the class read through;
// - activedictval stores nothing: every read hands out a fresh live view.
#include <pybind11/pybind11.h>

#include <optional>

#include "deco_utils_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/host_internals.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"
#include "qv/python.hpp"

namespace deco_utils {
namespace {

const char* const kLazyValDoc =
    "An attribute of each instance that is not computed until needed and is then\n"
    "    memoised for that instance; assigning to it is refused.\n\n"
    "    Usage\n"
    "    -----\n"
    "    >>> class Counter(object):\n"
    "    ...     def __init__(self):\n"
    "    ...         self.count = 0\n"
    "    ...     @lazyval\n"
    "    ...     def val(self):\n"
    "    ...         self.count += 1\n"
    "    ...         return 'val'\n"
    "    >>> c = Counter()\n"
    "    >>> (c.val, c.count), (c.val, c.count)\n"
    "    (('val', 1), ('val', 1))\n"
    "    >>> c.val = 'other'\n"
    "    Traceback (most recent call last):\n"
    "    AttributeError: Can't set read-only attribute.\n"
    "    ";
const char* const kClassLazyValDoc =
    "An attribute of each class that is not computed until needed and is then\n"
    "    memoised for that class (the getter receives the class); reads through its\n"
    "    instances share the value.\n\n"
    "    Usage\n"
    "    -----\n"
    "    >>> class Source(object):\n"
    "    ...     loads = 0\n"
    "    ...     @classlazyval\n"
    "    ...     def table(cls):\n"
    "    ...         cls.loads += 1\n"
    "    ...         return 'table'\n"
    "    >>> Source.table, Source().table, Source.loads\n"
    "    ('table', 'table', 1)\n"
    "    ";
const char* const kTtlLazyValDoc =
    "An attribute of each instance that is not computed until needed and is then\n"
    "    memoised, with ttl support: a value older than `ttl` seconds is computed\n"
    "    again on the next read. Used bare (never expires) or given the ttl first.\n\n"
    "    Usage\n"
    "    -----\n"
    "    >>> class Quotes(object):\n"
    "    ...     @ttllazyval(28800)\n"
    "    ...     def instruments(self):\n"
    "    ...         return load_instruments()\n"
    "    ...     @ttllazyval\n"
    "    ...     def val(self):\n"
    "    ...         return 'val'\n"
    "    ";
const char* const kClassTtlLazyValDoc =
    "An attribute of each class that is not computed until needed and is then\n"
    "    memoised for that class, with ttl support: a value older than `ttl` seconds\n"
    "    is computed again on the next read.\n\n"
    "    Usage\n"
    "    -----\n"
    "    >>> class Calendar(object):\n"
    "    ...     @classttllazyval(3600)\n"
    "    ...     def days(cls):\n"
    "    ...         return load_days()\n"
    "    ";

py::object object_base() { return py::module_::import("builtins").attr(qv::name<"object">()); }

py::object new_memo() { return qv::lookup("weakref", "WeakKeyDictionary")(); }

// The weak-keyed dictionary class, its own `__getitem__` and the dictionary
// of the `weakref` module, as they were at the first read of a memo.
struct WeakMemo {
  PyTypeObject* type;
  PyObject* getitem;  // nullptr when the class defines none of its own
  PyObject* module_dict;
};
WeakMemo weak_memo() {
  const py::object& kept = qv::kept_for_process([] {
    py::module_ weakref = py::module_::import("weakref");
    py::object type = weakref.attr("WeakKeyDictionary");
    PyObject* getitem =
        PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict, qv::name<"__getitem__">().ptr());
    if (!getitem && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    return py::make_tuple(type, getitem ? py::handle(getitem) : py::none(), weakref.attr(qv::name<"__dict__">()));
  });
  PyObject* getitem = PyTuple_GET_ITEM(kept.ptr(), 1);
  return {reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(kept.ptr(), 0)), getitem == Py_None ? nullptr : getitem,
          PyTuple_GET_ITEM(kept.ptr(), 2)};
}

// `memo.data[ref(key)]`, what the dictionary's own `__getitem__` does, while
// the memo is exactly that class with that method and `weakref.ref` is the
// host's reference type; `std::nullopt` sends the read the host's way.
std::optional<PyObject*> weak_lookup(py::handle memo, py::handle key, bool& found) {
  const WeakMemo own = weak_memo();
  if (Py_TYPE(memo.ptr()) != own.type || !own.getitem) return std::nullopt;
  // By hand on this path, read on every access: a dictionary read's nullptr
  // alone is a missing key, so the error is looked for only after one.
  if (PyDict_GetItemWithError(own.type->tp_dict, qv::name<"__getitem__">().ptr()) != own.getitem ||
      PyDict_GetItemWithError(own.module_dict, qv::name<"ref">().ptr()) != qv::weakref_type().ptr()) {
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    return std::nullopt;
  }
  PyObject** dict = qv::instance_dict_slot(memo);
  PyObject* data = dict && *dict ? PyDict_GetItemWithError(*dict, qv::name<"data">().ptr()) : nullptr;
  if (!data && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  if (!data || !PyDict_CheckExact(data)) return std::nullopt;
  // A key that takes no weak reference fails here with the host's TypeError.
  py::object ref = qv::checked(PyWeakref_NewRef(key.ptr(), nullptr));
  PyObject* value = PyDict_GetItemWithError(data, ref.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  found = value != nullptr;
  return value;
}

// The memo entry of `key`, or nothing when the memo has none (a KeyError);
// any other error of the lookup reaches the reader.
std::optional<py::object> memo_entry(py::object memo, py::handle key) {
  bool found = false;
  if (std::optional<PyObject*> direct = weak_lookup(memo, key, found)) {
    if (!found) return std::nullopt;
    return py::reinterpret_borrow<py::object>(*direct);
  }
  try {
    return py::object(memo[key]);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_KeyError)) throw;
    return std::nullopt;
  }
}

py::object lazyval_get(py::object self, py::object instance, py::object owner) {
  if (instance.is_none()) return self;
  py::object memo = qv::get<"_cache">(self);
  if (auto cached = memo_entry(memo, instance)) return *cached;
  py::object value = qv::call_method<"_get">(self, instance);
  memo[instance] = value;
  return value;
}

py::object ttllazyval_get(py::object self, py::object instance, py::object owner) {
  if (instance.is_none()) return self;
  py::object now = qv::global<"time", "time">()();
  py::object memo = qv::get<"_cache">(self);
  if (auto cached = memo_entry(memo, instance)) {
    PyObject* pair = cached->ptr();
    py::object ttl = qv::get<"ttl">(self);
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2 && PyFloat_CheckExact(now.ptr()) &&
        PyFloat_CheckExact(PyTuple_GET_ITEM(pair, 1)) && (PyLong_CheckExact(ttl.ptr()) || PyFloat_CheckExact(ttl.ptr()))) {
      // The memo's own (value, float time) and a plain number ttl: the same
      // test in C++, int against float compared exactly as the host does.
      const qv::Number limit = qv::Number::from(ttl);
      const double age = PyFloat_AS_DOUBLE(now.ptr()) - PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(pair, 1));
      const bool expired = qv::is_true(ttl) && limit < qv::Number::real(age);
      if (!expired) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0));
    } else {
      std::vector<py::object> entry = qv::unpack(*cached, 2);  // (value, time of computation)
      // A false ttl (None, 0) never expires; the age must exceed the ttl.
      const bool expired = py::bool_(ttl) && ttl < py::object(now - entry[1]);
      if (!expired) return entry[0];
    }
  }
  py::object value = qv::call_method<"_get">(self, instance);
  memo[instance] = py::make_tuple(value, now);
  return value;
}

using Getter = py::object (*)(py::object self, py::object instance, py::object owner);

// The class form of a memoising descriptor: every read, through the class or
// an instance, is keyed by the class read through and computes with it.
void add_class_form(py::module_& m, const char* name, py::object base, const char* doc, Getter get) {
  qv::ClassBuilder(m, name, base)
      .doc(doc)
      .def("__get__", [get](py::object self, py::object instance, py::object owner) { return get(self, owner, owner); },
           py::arg("self"), py::arg("instance"), py::arg("owner"))
      .finish();
}

// The view activedictval hands out: a class of its own per read, whose every
// operation computes the value afresh.
py::object active_view(py::module_ m, py::object descriptor, py::object instance) {
  auto current = [descriptor, instance]() { return qv::call_method<"func">(descriptor, instance); };
  py::object view_class =
      qv::ClassBuilder(m, "ActiveDescriptor", object_base())
          .attr("__qualname__", py::str("activedictval.__get__.<locals>.ActiveDescriptor"))
          .def("__get__", [current](py::object, py::object, py::object) { return current(); }, py::arg("self"),
               py::arg("instance"), py::arg("owner"))
          .def("__getattr__", [current](py::object, py::object item) { return current().attr(qv::name<"get">())(item); },
               py::arg("self"), py::arg("item"))
          .def("__getitem__", [current](py::object, py::object item) { return py::object(current()[item]); },
               py::arg("self"), py::arg("item"))
          .def("__getattribute__", [current](py::object, py::object item) { return py::object(current().attr(item)); },
               py::arg("self"), py::arg("item"))
          .make();
  return view_class();
}

}  // namespace

void add_descriptors(py::module_& m) {
  qv::ClassBuilder(m, "lazy_property", object_base())
      .doc("lazy_property for lazy load only once")
      .def("__init__", [](py::object self, py::object func) { qv::set<"func">(self, func); }, py::arg("self"),
           py::arg("func"))
      .def("__get__",
           [](py::object self, py::object instance, py::object cls) {
             py::object func = qv::get<"func">(self);
             py::object value = func(instance);
             py::setattr(instance, qv::get<"__name__">(func), value);
             return value;
           },
           py::arg("self"), py::arg("instance"), py::arg("cls"))
      .finish();

  qv::ClassBuilder(m, "activedictval", object_base())
      .def("__init__", [](py::object self, py::object func) { qv::set<"func">(self, func); }, py::arg("self"),
           py::arg("func"))
      .def("__get__",
           [m](py::object self, py::object instance, py::object owner) { return active_view(m, self, instance); },
           py::arg("self"), py::arg("instance"), py::arg("owner"))
      .finish();

  py::object lazyval =
      qv::ClassBuilder(m, "lazyval", object_base())
          .doc(kLazyValDoc)
          .def("__init__",
               [](py::object self, py::object get) {
                 qv::set<"_get">(self, get);
                 qv::set<"_cache">(self, new_memo());
               },
               py::arg("self"), py::arg("get"))
          .def("__get__", &lazyval_get, py::arg("self"), py::arg("instance"), py::arg("owner"))
          .def("__set__",
               [](py::object, py::object, py::object) {
                 qv::raise(PyExc_AttributeError, "Can't set read-only attribute.");
               },
               py::arg("self"), py::arg("instance"), py::arg("value"))
          .def("__delitem__",
               [](py::object self, py::object instance) { qv::get<"_cache">(self).attr(qv::name<"__delitem__">())(instance); },
               py::arg("self"), py::arg("instance"))
          .finish();

  add_class_form(m, "classlazyval", lazyval, kClassLazyValDoc, &lazyval_get);

  py::object ttllazyval =
      qv::ClassBuilder(m, "ttllazyval", lazyval)
          .doc(kTtlLazyValDoc)
          .def("__init__",
               [](py::object self, py::object ttl) {
                 if (PyCallable_Check(ttl.ptr())) {  // used bare: the argument is the getter
                   qv::set<"_get">(self, ttl);
                   qv::set<"ttl">(self, py::none());
                 } else {
                   qv::set<"ttl">(self, ttl);
                 }
                 qv::set<"_cache">(self, new_memo());
               },
               py::arg("self"), py::arg("ttl") = py::none())
          .def("__call__",
               [](py::object self, py::object get) {
                 qv::set<"_get">(self, get);
                 return self;
               },
               py::arg("self"), py::arg("get"))
          .def("__get__", &ttllazyval_get, py::arg("self"), py::arg("instance"), py::arg("owner"))
          .finish();

  add_class_form(m, "classttllazyval", ttllazyval, kClassTtlLazyValDoc, &ttllazyval_get);
}

}  // namespace deco_utils
