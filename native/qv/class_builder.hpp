// Classes that derive from Python classes, made from C++.
//
// The system's classes derive from the engine's Python bases, from `Exception`,
// `dict`, `datetime` or an enumeration base, and keep the state others read in
// the instance `__dict__`. pybind11's class_ cannot derive from a Python class,
// so ClassBuilder collects a namespace (methods, properties, class and static
// methods, plain attributes) and creates the class through its metaclass, the
// way a `class` statement does: `types.new_class` resolves the metaclass, calls
// its `__prepare__` and fills the prepared namespace in the order given here.
//
//   qv::ClassBuilder(m, "TradeException", trade_base)
//       .doc("...")
//       .def("__init__", [](py::object self, py::object error) {...},
//            py::arg("self"), py::arg("error"))
//       .finish();
//
// Methods are C++ functions whose first parameter is the instance; name every
// parameter with py::arg, "self" first.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/fast_function.hpp"
#include "qv/guarded_property.hpp"
#include "qv/loop_forms.hpp"
#include "qv/names.hpp"

namespace qv {
namespace py = pybind11;

class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, std::string name, py::object bases);

  // An instance method.
  template <typename Func, typename... Extra>
  ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
    if constexpr (fast_signature<Func, Extra...>())
      return set(name, fast(name, std::forward<Func>(f), extra...));
    else
      return set(name, forwarded(name, py::cpp_function(std::forward<Func>(f), py::name(function_name(name)), extra...)));
  }

  // A method with a loop form (native/qv/loop_forms.hpp): `prepare` takes the
  // arguments after `self`, `step` takes `self` and what `prepare` returned;
  // the method is `step(self, prepare(...))` and returns None. Name every
  // parameter with py::arg, "self" first.
  template <typename Prepare, typename Step, typename... Extra>
  ClassBuilder& def_loop_method(const char* name, Prepare prepare, Step step, const Extra&... extra) {
    std::vector<Parameter> parameters;
    const char* doc = nullptr;
    (collect(parameters, doc, extra), ...);
    FastFunctionInfo described = info(name, doc);
    using Body = detail::LoopMethodBody<Prepare, Step>;
    constexpr size_t named = (size_t{0} + ... + size_t{std::is_base_of_v<py::arg, Extra>});
    static_assert(named == Body::arity, "name every parameter of a loop method");
    auto body = std::make_unique<Body>(std::move(prepare), std::move(step),
                                       Signature(described.qualname, std::move(parameters)));
    LoopForm* form = body->form();
    py::object method = make_fast_function(std::move(body), std::move(described));
    note_loop_form(method, form);
    return set(name, std::move(method));
  }

  // A class method: the first parameter receives the class.
  template <typename Func, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, Func&& f, const Extra&... extra) {
    if constexpr (fast_signature<Func, Extra...>())
      return set(name, builtin("classmethod")(fast(name, std::forward<Func>(f), extra...)));
    else
      return set(name, builtin("classmethod")(forwarded(name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...))));
  }

  // An abstract method (`abc.abstractmethod`): a class made through `ABCMeta`
  // that keeps it cannot be instantiated. The body still runs when called,
  // through `super()` for instance.
  template <typename Func, typename... Extra>
  ClassBuilder& def_abstract(const char* name, Func&& f, const Extra&... extra) {
    if constexpr (fast_signature<Func, Extra...>())
      return set(name, abstract(fast(name, std::forward<Func>(f), extra...)));
    else
      return set(name, abstract(forwarded(name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...))));
  }

  template <typename Func, typename... Extra>
  ClassBuilder& def_staticmethod(const char* name, Func&& f, const Extra&... extra) {
    if constexpr (fast_signature<Func, Extra...>())
      return set(name, builtin("staticmethod")(fast(name, std::forward<Func>(f), extra...)));
    else
      return set(name, builtin("staticmethod")(forwarded(name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...))));
  }

  // A read-only property; the getter takes the instance.
  template <typename Getter>
  ClassBuilder& def_property(const char* name, Getter&& getter, const char* doc = nullptr) {
    py::object fget = accessor(name, std::forward<Getter>(getter), {{"self"}});
    return set(name, builtin("property")(fget, py::none(), py::none(), doc_or_none(doc)));
  }

  // A read-only property returning the field `field` of its instance
  // (`return self.<field>`). Reads from C++ (`qv::get`) of the property take
  // the field straight from its slot while the class keeps it there.
  ClassBuilder& def_field_property(const char* name, const char* field, const char* doc = nullptr) {
    py::object fget = accessor(name, [read = FieldRef(field)](py::handle self) { return read.get(self); }, {{"self"}});
    fast_function_body(fget.ptr())->returned_field = interned(field).ptr();
    return set(name, builtin("property")(fget, py::none(), py::none(), doc_or_none(doc)));
  }

  // A property with a setter taking (instance, value).
  template <typename Getter, typename Setter>
  ClassBuilder& def_property(const char* name, Getter&& getter, Setter&& setter, const char* doc = nullptr) {
    py::object fget = accessor(name, std::forward<Getter>(getter), {{"self"}});
    py::object fset = accessor(name, std::forward<Setter>(setter), {{"self"}, {"value"}});
    return set(name, builtin("property")(fget, fset, py::none(), doc_or_none(doc)));
  }

  // A read-only property whose getter is first handed to a value guard (a
  // Python decorator), as `@property` over `@decorator` would do: the property
  // is made over what the decorator returns, and takes its text from it. Reads
  // from C++ (`qv::get`) call the getter's body and enter the guard only for a
  // result it might change (`qv::guard_keeps`).
  template <typename Getter>
  ClassBuilder& def_decorated_property(const char* name, py::handle decorator, Getter&& getter,
                                       const char* doc = nullptr) {
    py::object fget = accessor(name, std::forward<Getter>(getter), {{"self"}}, doc);
    py::object guarded = decorator(fget);
    note_guarded_getter(guarded, fget);
    return set(name, make_guarded_property(guarded));
  }

  // A class attribute (an enumeration member, a constant, a descriptor).
  ClassBuilder& attr(const char* name, py::object value) { return set(name, std::move(value)); }

  ClassBuilder& doc(const char* text) { return set("__doc__", py::str(text)); }

  // Fields kept inside each instance (`__slots__`) rather than in its
  // dictionary: read and written from Python as before, through the host's
  // member descriptors, and from C++ at a fixed offset (`qv::get`/`qv::set`).
  // Instances keep a `__dict__` and weak references as other instances do.
  ClassBuilder& slots(const std::vector<const char*>& names);

  // Creates the class, binds it in the module under its name and returns it.
  py::object finish();

  // Creates the class without binding it in the module (nested or private classes).
  py::object make();

 private:
  // A method's text given as pybind11 takes it: a C string among the extras.
  template <typename Extra>
  static constexpr bool is_doc_text = std::is_convertible_v<const Extra&, const char*>;

  // Whether a body with these extras can be a fast function: parameters all
  // Python objects, each named by a py::arg, and nothing else but its text.
  template <typename Func, typename... Extra>
  static constexpr bool fast_signature() {
    if constexpr (!fast_callable<Func>()) {
      return false;
    } else {
      constexpr size_t arity = std::tuple_size_v<typename detail::call_traits<std::decay_t<Func>>::parameters>;
      constexpr size_t named = (size_t{0} + ... + size_t{std::is_base_of_v<py::arg, Extra>});
      constexpr bool known =
          ((std::is_base_of_v<py::arg, Extra> || std::is_same_v<Extra, py::doc> || is_doc_text<Extra>) && ...);
      return known && named == arity;
    }
  }

  static void collect(std::vector<Parameter>& parameters, const char*&, const py::arg& a) {
    parameters.push_back({a.name});
  }
  static void collect(std::vector<Parameter>& parameters, const char*&, const py::arg_v& a) {
    parameters.push_back({a.name, a.value});
  }
  static void collect(std::vector<Parameter>&, const char*& doc, const py::doc& d) { doc = d.value; }
  static void collect(std::vector<Parameter>&, const char*& doc, const char* text) { doc = text; }

  template <typename Func, typename... Extra>
  py::object fast(const char* name, Func&& f, const Extra&... extra) const {
    std::vector<Parameter> parameters;
    const char* doc = nullptr;
    (collect(parameters, doc, extra), ...);
    return make_fast_function(std::forward<Func>(f), info(name, doc), std::move(parameters));
  }

  // A property's getter or setter: a fast function when it can be one.
  template <typename Func>
  py::object accessor(const char* name, Func&& f, std::vector<Parameter> parameters, const char* doc = nullptr) const {
    if constexpr (fast_callable<Func>()) {
      return make_fast_function(std::forward<Func>(f), info(name, doc), std::move(parameters));
    } else {
      if (parameters.size() == 1)
        return forwarded(name, py::cpp_function(std::forward<Func>(f), py::name(name), py::arg("self"), py::doc(doc)));
      return forwarded(name, py::cpp_function(std::forward<Func>(f), py::name(name), py::arg("self"), py::arg("value")));
    }
  }

  // A pybind11 function (C++ parameters, `*args`, `**kwargs`) handed on
  // through a fast function that is a method as ours are and shows the
  // parameters its record names.
  py::object forwarded(const char* name, py::object function) const;

  FastFunctionInfo info(const char* name, const char* doc) const;

  ClassBuilder& set(const char* name, py::object value);
  static py::object builtin(const char* name);
  // `abc.abstractmethod(method)`: our functions take its mark in their
  // instance dictionary.
  static py::object abstract(py::object method);
  // pybind11 treats functions named __init__ or __setstate__ as constructors of
  // its own classes; ours are plain methods, so their C++ functions carry
  // another name while the class stores them under the real one.
  static const char* function_name(const char* name);
  static py::object doc_or_none(const char* doc) { return doc ? py::object(py::str(doc)) : py::object(py::none()); }

  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  std::vector<std::pair<std::string, py::object>> namespace_;
};

// A member's docstring as a class body's triple-quoted text gives it: the text
// with a line break and eight spaces before and after (lines of a longer text
// are joined the same way by the caller).
std::string framed_doc(std::string_view text);

}  // namespace qv
