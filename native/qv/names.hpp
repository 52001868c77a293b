// Names made once: attribute names, dictionary keys and module globals read on
// every bar, order or holding.
//
// `obj.attr("_cash")` builds a new `str` from the text on every call (decode,
// hash, compare), which costs more than the attribute read itself. A name
// written as `qv::name<"_cash">()` is interned on its first use and kept in a
// static, so later reads pass the same object and hit the host's caches:
//
//   py::object cash = self.attr(qv::name<"_cash">());
//   self.attr(qv::name<"_cash">()) = cash;
//   py::object row = state[qv::name<"quantity">()];
//
// Module globals that callers or tests may replace are read from the module's
// namespace dictionary, held once, at every call; replacing the name on the
// module is seen at the next call:
//
//   py::object env_class = qv::global<"tvquant.environment", "Environment">();
#pragma once
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv/kept.hpp"
#include "qv/python.hpp"
#include "qv/thread_end.hpp"

namespace qv {
namespace py = pybind11;

// A text usable as a template argument: qv::name<"_cash">().
template <size_t N>
struct Text {
  char chars[N];
  constexpr Text(const char (&text)[N]) { std::copy_n(text, N, chars); }
};

// The interned name `text`, made on the first call and kept for the process.
// A plain static: interning runs no Python code and never lets the GIL go.
template <Text text>
py::handle name() {
  static const py::handle made = interned(text.chars);
  return made;
}

class FastBody;
class LoopForm;

// A class as the host knows it now: its version tag is dropped on any change
// to the class or its bases, and a later lookup gives it a new one.
struct ClassVersion {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;  // 0: matches no class

  // `type` with the tag it has now (a lookup through it gives it one).
  static ClassVersion of(PyTypeObject* type) { return {type, type->tp_version_tag}; }

  // A class just made, for reads of its instances' members straight from C++:
  // its version when attribute reads take the host's generic path (no
  // `__getattribute__` or `__getattr__` of its own or inherited), none
  // otherwise. A lookup gives the class its tag first.
  static ClassVersion of_plain_class(py::handle cls);

  // Whether `other` is this class, unchanged since.
  bool matches(PyTypeObject* other) const {
    return other == type && version != 0 && other->tp_version_tag == version
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
           && (other->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)
#endif
        ;
  }
};

// Value guards. A property may be made over what a guard decorator returned
// for one of the system's getters (`@property` over `@update_invalid_nan`):
// reading it calls the guard's getter, which calls ours and maps the results
// that stand for no value (None, an infinity, a division by zero) to what the
// guard chooses. Such a guard hands a finite number back as it is, so a read
// from C++ may call our getter's body and keep a finite result without
// entering the guard; every other result is read through the guard.
//
// Records that `guarded` is what a guard made of the fast function `getter`
// (for the life of the process, shared by every module of the system).
void note_guarded_getter(py::handle guarded, py::handle getter);

// Whether a value guard certainly hands `value` back unchanged: a finite
// float, or an int within 64 bits that is not a bool.
bool guard_keeps(PyObject* value);

namespace detail {

// How one attribute of one type is read and written, found once per type and
// valid while the type is unchanged (any change to the type or its bases gives
// it a new version tag):
// - `offset`: a `__slots__` field at a fixed offset in the object (the host's
//   member descriptor), read and written there; or, for a property whose
//   getter only returns such a field (`FastBody::returned_field`), read there
//   (`read_only`), an empty slot being read through the getter;
// - `getter`: a `property` whose getter is one of the system's fast functions,
//   whose C++ body is called directly;
// - `guarded`: a `property` whose getter is what a value guard (a decorator,
//   `qv::note_guarded_getter`) made of one of the system's fast functions: the
//   C++ body is called, and a result the guard certainly hands back unchanged
//   is answered; anything else is read through the guard's getter `guard`;
// - `instance_dict`: no data descriptor of that name on the type, so the
//   instance dictionary answers first, read and written directly (a name
//   missing there still goes through the host's lookup);
// - none of these: the host's attribute lookup.
// Only for types with the host's generic attribute access (no
// `__getattribute__`/`__getattr__`/`__setattr__` of their own).
struct FieldPlace {
  ClassVersion type;
  Py_ssize_t offset = 0;
  FastBody* getter = nullptr;
  FastBody* guarded = nullptr;
  PyObject* guard = nullptr;  // kept alive by the registry of guarded getters
  // A method that is one of the system's fast functions, on a type whose
  // instances keep their dictionary at `dict_offset` (0: none; negative:
  // asked of the host): a call finds it there unless the instance's own
  // dictionary holds the name.
  PyObject* method = nullptr;  // borrowed from the type, checked by its version
  Py_ssize_t dict_offset = 0;
  // A fast function with a loop form (native/qv/loop_forms.hpp), found on the
  // type under this name; kept by the registry of loop forms.
  LoopForm* loop_form = nullptr;
  bool instance_dict = false;
  bool read_only = false;  // `offset` is another field's, read for a property's getter
  bool writes_direct = false;  // the host's generic assignment: slots and dictionary written in place
};

// A dictionary shared by every module of the system (each links its own copy
// of these helpers), kept in the interpreter's own dictionary under `key`
// and made on first use; a new reference.
PyObject* interpreter_registry(py::handle key);

// The registry under `key`, found on this module's first use and kept
// (borrowed: never released).
template <Text key>
PyObject* kept_registry() {
  return kept_for_process([] { return py::reinterpret_steal<py::object>(interpreter_registry(name<key>())); }).ptr();
}

// The fast function that `guard` guards (`qv::note_guarded_getter`), or null
// (borrowed; the registry keeps both for the life of the process).
PyObject* guarded_getter_of(PyObject* guard);

// `obj.<name>` for a property over `guard`, the guard made of the fast getter
// `body`: the body's result when the guard certainly keeps it, else the
// guard's answer. A new reference, or nullptr with a Python error set.
PyObject* read_guarded(FastBody* body, PyObject* guard, PyObject* obj);

// Looks `name` up on `type` and records how to reach it.
void find_field(FieldPlace& place, PyTypeObject* type, PyObject* name);

inline const FieldPlace& place_of(FieldPlace& place, PyTypeObject* type, PyObject* name) {
  if (!place.type.matches(type)) find_field(place, type, name);
  return place;
}

// The places of one name on the few types that read it (an order's, a
// trade's and a holding's `quantity` are read side by side on every fill):
// a cache that held one type would look the name up again at each switch.
struct FieldPlaces {
  static constexpr size_t kTypes = 4;
  FieldPlace places[kTypes];
  size_t next = 0;  // the entry replaced by the next type not found

  inline __attribute__((always_inline)) const FieldPlace& of(PyTypeObject* type, PyObject* name) {
    for (FieldPlace& place : places)
      if (place.type.matches(type)) return place;
    return add(type, name);
  }

  // A type not kept yet takes the place of the one kept longest.
  __attribute__((noinline)) const FieldPlace& add(PyTypeObject* type, PyObject* name) {
    FieldPlace& replaced = places[next];
    next = (next + 1) % kTypes;
    find_field(replaced, type, name);
    return replaced;
  }
};

// One name's interned text and its places on the types that use it, kept
// once per name in each module. Every read, write and call by that name goes
// through the few shared functions below, which take it as an argument: a
// hot path that touches fifty names runs one copy of the lookup code, not
// fifty copies that would crowd each other out of the instruction cache.
struct NamedField {
  PyObject* name;
  FieldPlaces places;

  const FieldPlace& place(PyTypeObject* type) { return places.of(type, name); }
};

template <Text text>
NamedField& named_field() {
  static NamedField field{name<text>().ptr(), {}};
  return field;
}

template <Text text>
const FieldPlace& field_place(PyTypeObject* type) {
  return named_field<text>().place(type);
}

inline PyObject*& slot_at(PyObject* obj, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// Reads `obj.<name>` the way `place` says; a new reference.
py::object read_field(const FieldPlace& place, py::handle obj, PyObject* name);

// Writes `obj.<name> = value` the way `place` says (not for slots).
void write_field(const FieldPlace& place, py::handle obj, PyObject* name, py::handle value);

inline py::object read_at(const FieldPlace& place, py::handle obj, PyObject* name) {
  if (place.offset > 0) {
    if (PyObject* value = slot_at(obj.ptr(), place.offset)) return py::reinterpret_borrow<py::object>(value);
  }
  return read_field(place, obj, name);
}

// The shared bodies of `get`, `get_or` and `set` below.
py::object get_named(NamedField& field, py::handle obj);
py::object get_named_or(NamedField& field, py::handle obj, py::handle fallback);
void set_named(NamedField& field, py::handle obj, py::handle value);

}  // namespace detail

// `obj.<text>` as a new reference. A field the class keeps in `__slots__` is
// read from the object itself, a property over one of the system's getters
// calls the getter's C++ body, anything else goes through the host's lookup.
// The result is const so that `qv::get<"x">(obj) = value`, which would assign
// to a temporary, does not compile: write `qv::set<"x">(obj, value)`.
template <Text text>
const py::object get(py::handle obj) {
  return detail::get_named(detail::named_field<text>(), obj);
}

// `getattr(obj, "<text>", fallback)`: only a missing attribute (an empty
// slot, or the host's AttributeError) gives `fallback`; other errors raise.
template <Text text>
py::object get_or(py::handle obj, py::handle fallback) {
  return detail::get_named_or(detail::named_field<text>(), obj, fallback);
}

template <Text text>
void set(py::handle obj, py::handle value);

// `obj.<text> = value` for a C++ value, converted as pybind11 converts it.
template <Text text, typename T>
  requires(!std::is_convertible_v<T, py::handle>)
void set(py::handle obj, T&& value) {
  set<text>(obj, py::handle(py::cast(std::forward<T>(value))));
}

// `obj.<text> = value`, into the object's own slot when the class keeps one.
template <Text text>
void set(py::handle obj, py::handle value) {
  detail::set_named(detail::named_field<text>(), obj, value);
}

namespace detail {

// One site's class attribute, with the version of the class it was read from.
struct ClassAttrCache {
  ClassVersion owner;
  PyObject* value = nullptr;  // a strong reference, never released
};

py::object class_attr_at(ClassAttrCache& cache, NamedField& field, py::handle cls);

}  // namespace detail

// `cls.<text>` for a class attribute that rarely changes (an enumeration
// member, a constant): kept per site with the class's version tag and read
// again only when the class, or the object asked, changes.
//   py::object buy = qv::class_attr<"BUY">(side_enum);
template <Text text>
py::object class_attr(py::handle cls) {
  static detail::ClassAttrCache cache;
  return detail::class_attr_at(cache, detail::named_field<text>(), cls);
}

// A field named at run time (a table of properties over fields), with the
// same reads as `qv::get`:
//   qv::FieldRef price("_price");   ...   price.get(self)
class FieldRef {
 public:
  explicit FieldRef(const char* text) : name_(interned(text)) {}

  py::object get(py::handle obj) const {
    return detail::read_at(places_.of(Py_TYPE(obj.ptr()), name_.ptr()), obj, name_.ptr());
  }

 private:
  py::handle name_;
  mutable detail::FieldPlaces places_;
};

// A record's fields, named once for both the class's `__slots__` and the code
// that fills them:
//   using OrderFields = qv::Fields<"_order_id", "_quantity">;
//   builder.slots(OrderFields::names());
//   OrderFields::set_all(self, py::none());
template <Text... texts>
struct Fields {
  static std::vector<const char*> names() { return {texts.chars...}; }
  static void set_all(py::handle obj, py::handle value) { (set<texts>(obj, value), ...); }
};

// A module and its namespace dictionary, held for the life of the process
// (never released, so nothing is freed after the interpreter has gone): the
// dictionary is the one the module's functions read their globals from,
// whoever replaces names in it.
struct ModuleNamespace {
  PyObject* module = nullptr;
  PyObject* dict = nullptr;
};

// The namespace of the module `module`, imported when it is not loaded yet.
ModuleNamespace module_namespace(const char* module);
// The namespace of a module at hand (a module body's own).
ModuleNamespace module_namespace(py::handle module);

namespace detail {
// A name missing from the dictionary, asked of the module itself: its
// AttributeError ("module 'm' has no attribute 'n'"), or the answer of a
// module-level `__getattr__`. An error of the dictionary read is raised.
py::object global_not_in_dict(const ModuleNamespace& place, py::handle name);
}  // namespace detail

// `module.name` as a function of the module reads its global `name`, now:
// from the namespace dictionary, else through the module's own lookup. The one
// read of a module-level name; `global` and `ModuleGlobals`
// (qv/module_globals.hpp) both go through it.
inline py::object read_global(const ModuleNamespace& place, py::handle name) {
  if (PyObject* value = PyDict_GetItemWithError(place.dict, name.ptr())) return py::reinterpret_borrow<py::object>(value);
  return detail::global_not_in_dict(place, name);
}

// `module.name`, read now from the module's namespace held once.
template <Text module, Text text>
py::object global() {
  // The first call may import the module, which runs its body.
  const ModuleNamespace& place = made_for_process([] { return module_namespace(module.chars); });
  return read_global(place, name<text>());
}

namespace detail {

// An argument as a Python object: handles and objects as they are, C++
// values converted as pybind11 converts them.
template <typename T>
py::object as_argument(T&& value) {
  if constexpr (std::is_convertible_v<T, py::handle>)
    return py::reinterpret_borrow<py::object>(py::handle(value));
  else
    return py::cast(std::forward<T>(value));
}

// Calls the fast method `place` found for `obj`'s type, unless `obj`'s own
// dictionary holds `name`; an empty object when the host must be asked.
py::object call_fast_method(const FieldPlace& place, PyObject* name, PyObject* const* argv, size_t count);

// Whether `obj`'s own dictionary holds `name`, for a type whose instances
// keep it at `dict_offset` (`FieldPlace::dict_offset`; a dictionary the host
// manages is made when it is not one yet).
bool instance_holds(Py_ssize_t dict_offset, py::handle obj, PyObject* name);

// The shared body of `call_method`: `argv[0]` is the object.
py::object call_named(NamedField& field, PyObject* const* argv, size_t count);

}  // namespace detail

// A keyword argument of `call_method`, `call_method_named` and `call`, named
// when the code is written: `qv::kw<"extra">(details)` is `extra=details`.
// Keywords come after the positional arguments, as in Python.
template <Text text, typename T>
struct Keyword {
  T&& value;
};

template <Text text, typename T>
Keyword<text, T> kw(T&& value) {
  return {std::forward<T>(value)};
}

namespace detail {

template <typename T>
struct keyword_traits {
  static constexpr bool is_keyword = false;
};
template <Text text, typename T>
struct keyword_traits<Keyword<text, T>> {
  static constexpr bool is_keyword = true;
  static PyObject* name() { return qv::name<text>().ptr(); }
};
template <typename T>
inline constexpr bool is_keyword = keyword_traits<std::remove_cvref_t<T>>::is_keyword;

template <typename... Args>
inline constexpr size_t keyword_count = (size_t{is_keyword<Args>} + ... + 0);

// Whether no positional argument follows a keyword among `Args`.
template <typename... Args>
constexpr bool keywords_last() {
  bool seen = false, ordered = true;
  ((is_keyword<Args> ? (seen = true) : (ordered = ordered && !seen)), ...);
  return ordered;
}

// An argument's value as a Python object, a keyword's included.
template <typename T>
py::object argument_value(T&& value) {
  if constexpr (is_keyword<T>)
    return as_argument(std::forward<decltype(value.value)>(value.value));
  else
    return as_argument(std::forward<T>(value));
}

template <typename T>
void add_keyword_name(PyObject* names, Py_ssize_t& at) {
  if constexpr (is_keyword<T>) PyTuple_SET_ITEM(names, at++, Py_NewRef(keyword_traits<std::remove_cvref_t<T>>::name()));
}

// The names of the keywords among `Args`, in order, as the one tuple a vector
// call takes: made on the first call of a site and kept for the life of the
// process (never released, so nothing is freed after the interpreter has gone).
template <typename... Args>
PyObject* keyword_names() {
  // A new tuple may start the host's garbage collection, which runs finalisers.
  return kept_for_process([] {
           py::object made = checked(PyTuple_New(static_cast<Py_ssize_t>(keyword_count<Args...>)));
           Py_ssize_t at = 0;
           (add_keyword_name<Args>(made.ptr(), at), ...);
           return made;
         })
      .ptr();
}

// `argv[0].<name>(argv[1:])` with the last keywords' values named by
// `keywords` (a tuple, or nullptr for none).
inline py::object call_method_vector(py::handle name, PyObject* const* argv, size_t count, PyObject* keywords) {
  const size_t positional = count - (keywords == nullptr ? 0 : static_cast<size_t>(PyTuple_GET_SIZE(keywords)));
  return checked(host_call(
      [&] { return PyObject_VectorcallMethod(name.ptr(), argv, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords); }));
}

}  // namespace detail

// `obj.<text>(args...)`: a method called by interned name, without a bound
// method made on the way. A method that is one of the system's own fast
// functions, not shadowed by the instance, is called straight from here.
// Keyword arguments (`qv::kw<"name">(value)`) go to the host's method call,
// their names held in one tuple per site:
//   qv::call_method<"calculateAlpha">(self, qv::kw<"value_list">(curve), qv::kw<"market_value_list">(bench));
template <Text text, typename... Args>
py::object call_method(py::handle obj, Args&&... args) {
  static_assert(detail::keywords_last<Args...>(), "keyword arguments come after the positional ones");
  py::object held[] = {py::reinterpret_borrow<py::object>(obj), detail::argument_value(std::forward<Args>(args))...};
  PyObject* argv[1 + sizeof...(Args)];
  for (size_t i = 0; i <= sizeof...(Args); ++i) argv[i] = held[i].ptr();
  if constexpr (detail::keyword_count<Args...> == 0)
    return detail::call_named(detail::named_field<text>(), argv, 1 + sizeof...(Args));
  else
    return detail::call_method_vector(name<text>(), argv, 1 + sizeof...(Args), detail::keyword_names<Args...>());
}

// `obj.<name>(args...)` for a method name known only at run time (a logger's
// level, a measure's name), keywords as for `call_method`.
template <typename... Args>
py::object call_method_named(py::handle obj, py::handle name, Args&&... args) {
  static_assert(detail::keywords_last<Args...>(), "keyword arguments come after the positional ones");
  py::object held[] = {py::reinterpret_borrow<py::object>(obj), detail::argument_value(std::forward<Args>(args))...};
  PyObject* argv[1 + sizeof...(Args)];
  for (size_t i = 0; i <= sizeof...(Args); ++i) argv[i] = held[i].ptr();
  PyObject* keywords = nullptr;
  if constexpr (detail::keyword_count<Args...> != 0) keywords = detail::keyword_names<Args...>();
  return detail::call_method_vector(name, argv, 1 + sizeof...(Args), keywords);
}

// `callable(args...)` through the host's vector call, keywords as for
// `call_method`.
template <typename... Args>
py::object call(py::handle callable, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return checked(host_call([&] { return PyObject_CallNoArgs(callable.ptr()); }));
  } else {
    static_assert(detail::keywords_last<Args...>(), "keyword arguments come after the positional ones");
    constexpr size_t keywords = detail::keyword_count<Args...>;
    py::object held[] = {detail::argument_value(std::forward<Args>(args))...};
    // One slot in front, which the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* argv[1 + sizeof...(Args)];
    argv[0] = nullptr;
    for (size_t i = 0; i < sizeof...(Args); ++i) argv[i + 1] = held[i].ptr();
    PyObject* names = nullptr;
    if constexpr (keywords != 0) names = detail::keyword_names<Args...>();
    return checked(host_call([&] {
      return PyObject_Vectorcall(callable.ptr(), argv + 1, (sizeof...(Args) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                 names);
    }));
  }
}

}  // namespace qv
