/*
 * ClassBuilder gathers a class's attributes as ordered name-value pairs and then creates the class
 * through `types.new_class`, so the class is built the same way a class statement would build it.
 * The constructor makes `bases_` a tuple and records `__module__` and `__qualname__` first. `set`,
 * `slots` and the method helpers then add entries. `make` replays the entries into the namespace
 * the metaclass prepares. `finish` also stores the class on the module under its name.
 */
#include "qv/class_builder.hpp"

#include "qv/python.hpp"
#include "qv/names.hpp"

#include <string_view>

namespace qv {

ClassBuilder::ClassBuilder(py::module_ module, std::string name, py::object bases)
    : module_(std::move(module)), name_(std::move(name)) {
  // A single base class is wrapped, so `bases_` is always a tuple when `slots` and `make` iterate
  // over it.
  bases_ = py::isinstance<py::tuple>(bases) ? py::reinterpret_borrow<py::tuple>(bases)
                                             : py::make_tuple(bases);
  set("__module__", module_.attr(qv::name<"__name__">()));
  set("__qualname__", py::str(name_));
}

ClassBuilder& ClassBuilder::set(const char* name, py::object value) {
  // Setting a name a second time keeps the entry's first position but replaces its value.
  for (auto& entry : namespace_) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return *this;
    }
  }
  namespace_.emplace_back(name, std::move(value));
  return *this;
}

py::object ClassBuilder::builtin(const char* name) {
  return py::module_::import("builtins").attr(name);
}

FastFunctionInfo ClassBuilder::info(const char* name, const char* doc) const {
  return {name, name_ + "." + name, module_.attr(qv::name<"__name__">()), doc_or_none(doc)};
}

const char* ClassBuilder::function_name(const char* name) {
  std::string_view view(name);
  // Only these two names are shortened. Any other name comes back as the same pointer.
  if (view == "__init__") return "init";
  if (view == "__setstate__") return "setstate";
  return name;
}

py::object ClassBuilder::abstract(py::object method) { return lookup("abc", "abstractmethod")(method); }

py::object ClassBuilder::forwarded(const char* name, py::object function) const {
  std::optional<ShownParameters> shown = pybind_parameters(function);
  FastFunctionInfo described = info(name, nullptr);
  described.doc = qv::get<"__doc__">(function);
  // When `pybind_parameters` yields nothing, the function is shown with the signature `(*args,
  // **kwargs)`.
  return forwarding_function(std::move(function), std::move(described),
                             shown ? std::move(*shown) : ShownParameters{{"args", ShownParameter::Kind::var_positional},
                                                                         {"kwargs", ShownParameter::Kind::var_keyword}});
}

ClassBuilder& ClassBuilder::slots(const std::vector<const char*>& names) {
  py::list entries;
  for (const char* name : names) entries.append(py::str(name));
  // The bases decide whether the instances have a dictionary and weak
  // references already; where they do not, the slots ask for them.
  bool has_dict = false;
  bool has_weakrefs = false;
  for (py::handle base : bases_) {
    // Each base is read as a type object, and its offsets tell whether it already provides a
    // `__dict__` or `__weakref__` slot.
    auto* type = reinterpret_cast<PyTypeObject*>(base.ptr());
    has_dict = has_dict || type->tp_dictoffset != 0;
    has_weakrefs = has_weakrefs || type->tp_weaklistoffset != 0;
  }
  if (!has_dict) entries.append(py::str("__dict__"));
  if (!has_weakrefs) entries.append(py::str("__weakref__"));
  return set("__slots__", py::tuple(entries));
}

py::object ClassBuilder::make() {
  // The namespace the metaclass prepared is filled entry by entry, in order,
  // as a class body would fill it (enumerations record their members so).
  auto entries = namespace_;
  // The lambda holds its own copy of the entries, so the callable does not refer back to the
  // builder.
  py::cpp_function exec_body([entries](py::object prepared) {
    for (const auto& [key, value] : entries) prepared[py::str(key)] = value;
  });
  return lookup("types", "new_class")(name_, bases_, py::none(), exec_body);
}

py::object ClassBuilder::finish() {
  py::object cls = make();
  module_.attr(name_.c_str()) = cls;
  return cls;
}

std::string framed_doc(std::string_view text) {
  constexpr std::string_view frame = "\n        ";
  std::string doc;
  doc.reserve(text.size() + 2 * frame.size());
  // For example, "x" becomes a newline, eight spaces, "x", then another newline and eight spaces.
  doc.append(frame).append(text).append(frame);
  return doc;
}

}  // namespace qv
