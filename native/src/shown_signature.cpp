#include "qv/shown_signature.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qv/fast_function.hpp"
#include "qv/python.hpp"

namespace qv {
namespace {

using Kind = ShownParameter::Kind;

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::positional_only: return "POSITIONAL_ONLY";
    case Kind::positional_or_keyword: return "POSITIONAL_OR_KEYWORD";
    case Kind::var_positional: return "VAR_POSITIONAL";
    case Kind::keyword_only: return "KEYWORD_ONLY";
    case Kind::var_keyword: return "VAR_KEYWORD";
  }
  return "POSITIONAL_OR_KEYWORD";
}

py::detail::function_record* record_of(py::handle function) {
  if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// Whether the host's text-signature reader gives `value` back from its
// `repr`: it evaluates a default as a literal, so only plain constants do.
bool has_literal_text(py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyBytes_CheckExact(v))
    return true;
  return PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v));
}

// "(a, b=1, /, *args, c, **kwargs)" as the host's reader takes it; nullopt
// when a default has no literal text.
std::optional<std::string> text_signature(const ShownParameters& parameters) {
  std::string text = "(";
  bool keyword_only_marked = false;
  for (size_t i = 0; i < parameters.size(); ++i) {
    const ShownParameter& parameter = parameters[i];
    if (i > 0) text += ", ";
    if (parameter.kind == Kind::keyword_only && !keyword_only_marked) text += "*, ";
    if (parameter.kind == Kind::var_positional || parameter.kind == Kind::keyword_only) keyword_only_marked = true;
    if (parameter.kind == Kind::var_positional) text += "*";
    if (parameter.kind == Kind::var_keyword) text += "**";
    text += parameter.name;
    if (parameter.default_value) {
      if (!has_literal_text(parameter.default_value)) return std::nullopt;
      text += "=" + py::repr(parameter.default_value).cast<std::string>();
    }
    const bool last_positional_only = parameter.kind == Kind::positional_only &&
                                      (i + 1 == parameters.size() || parameters[i + 1].kind != Kind::positional_only);
    if (last_positional_only) text += ", /";
  }
  return text + ")";
}

// Puts `signature` in front of the function's text in its method table, with
// the end marker the host looks for; `__doc__` still reads the text alone.
void set_text_signature(py::detail::function_record* record, const std::string& signature) {
  const char* doc = record->def->ml_doc ? record->def->ml_doc : "";
  const std::string full = std::string(record->def->ml_name) + signature + "\n--\n\n" + doc;
  // The record frees its text with free() when the function goes.
  char* made = static_cast<char*>(std::malloc(full.size() + 1));
  if (made == nullptr) throw std::bad_alloc();
  std::memcpy(made, full.c_str(), full.size() + 1);
  std::free(const_cast<char*>(record->def->ml_doc));
  record->def->ml_doc = made;
}

}  // namespace

ShownParameters shown_parameters(const std::vector<Parameter>& parameters) {
  ShownParameters shown;
  shown.reserve(parameters.size());
  for (const Parameter& parameter : parameters)
    shown.push_back({parameter.name, Kind::positional_or_keyword, parameter.default_value});
  return shown;
}

std::optional<ShownParameters> pybind_parameters(py::handle function) {
  py::detail::function_record* record = record_of(py::detail::get_function(function));
  if (record == nullptr) return std::nullopt;
  if (record->next != nullptr) return ShownParameters{{"args", Kind::var_positional}, {"kwargs", Kind::var_keyword}};
  // The record names the parameters other than `*args` and `**kwargs`; those
  // after `*args` are keyword-only. Unnamed ones bind by position only.
  const size_t named = record->nargs - record->has_args - record->has_kwargs;
  ShownParameters shown;
  for (size_t i = 0; i < named; ++i) {
    if (record->has_args && i == record->nargs_pos) shown.push_back({"args", Kind::var_positional});
    if (i < record->args.size() && record->args[i].name != nullptr && record->args[i].name[0] != '\0') {
      const auto& argument = record->args[i];
      const Kind kind = i < record->nargs_pos_only ? Kind::positional_only
                        : i < record->nargs_pos    ? Kind::positional_or_keyword
                                                   : Kind::keyword_only;
      shown.push_back({argument.name, kind,
                       argument.value ? py::reinterpret_borrow<py::object>(argument.value) : py::object()});
    } else {
      shown.push_back({"arg" + std::to_string(i), Kind::positional_only});
    }
  }
  if (record->has_args && record->nargs_pos >= named) shown.push_back({"args", Kind::var_positional});
  if (record->has_kwargs) shown.push_back({"kwargs", Kind::var_keyword});
  return shown;
}

py::object inspect_signature(const ShownParameters& parameters) {
  py::object parameter_type = lookup("inspect", "Parameter");
  py::list listed;
  for (const ShownParameter& parameter : parameters) {
    py::object kind = parameter_type.attr(kind_name(parameter.kind));
    if (parameter.default_value)
      listed.append(parameter_type(parameter.name, kind, py::arg("default") = parameter.default_value));
    else
      listed.append(parameter_type(parameter.name, kind));
  }
  return lookup("inspect", "Signature")(listed);
}

void show_module_signatures(py::module_ module) {
  const py::object module_name = module.attr("__name__");
  py::dict namespace_ = module.attr("__dict__");
  std::vector<std::pair<py::object, py::object>> forwarded;
  for (auto [key, value] : namespace_) {
    py::detail::function_record* record = record_of(value);
    if (record == nullptr || !py::isinstance<py::str>(key)) continue;
    // Only the module's own functions (made here, or made without a scope
    // and bound here), each once: a function of another module bound here,
    // or one bound under a second name, is left as it is.
    if ((record->scope && !record->scope.is(module)) || key.cast<std::string>() != record->def->ml_name) continue;
    std::optional<ShownParameters> shown = pybind_parameters(value);
    if (!shown) continue;
    if (std::optional<std::string> text = text_signature(*shown)) {
      set_text_signature(record, *text);
    } else if (key.cast<std::string>()[0] != '_') {
      FastFunctionInfo info{record->def->ml_name, record->def->ml_name, module_name, value.attr("__doc__")};
      forwarded.emplace_back(py::reinterpret_borrow<py::object>(key),
                             forwarding_function(py::reinterpret_borrow<py::object>(value), std::move(info),
                                                 std::move(*shown)));
    }
  }
  for (auto& [key, function] : forwarded) namespace_[key] = function;
}

}  // namespace qv
