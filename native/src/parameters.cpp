/*
 * Binds call arguments to named parameters and raises TypeErrors in the host's wording.
 * Positionals fill the first slots, then each keyword fills its slot or goes to the optional rest
 * dict, then the positional count is checked, then missing required names are reported, and
 * finally unset slots take their defaults.
 */
#include "qv/parameters.hpp"
#include "qv/arguments_rest.hpp"

#include <algorithm>

namespace qv {
namespace {

// Sets the Python error first, so the thrown error_already_set carries it.
[[noreturn]] void type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing names.
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names join with " and "; three or more take ", " between names and ", and " before the
    // last.
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + names[i] + "'";
  }
  return text;
}

// Answers parameters.size() when no name matches, which the caller treats as an unknown keyword.
size_t slot_of(const std::vector<Parameter>& parameters, py::handle keyword) {
  for (size_t i = 0; i < parameters.size(); ++i)
    if (PyUnicode_CompareWithASCIIString(keyword.ptr(), parameters[i].name) == 0) return i;
  return parameters.size();
}

}  // namespace

// A null rest means an unknown keyword is a TypeError; the two overloads below forward here.
std::vector<py::object> bind_arguments(const std::string& function, const std::vector<Parameter>& parameters,
                                       const py::args& args, const py::kwargs& kwargs, py::dict* rest);

std::vector<py::object> bind_arguments(const std::string& function, const std::vector<Parameter>& parameters,
                                       const py::args& args, const py::kwargs& kwargs) {
  return bind_arguments(function, parameters, args, kwargs, nullptr);
}

std::vector<py::object> bind_arguments(const std::string& function, const std::vector<Parameter>& parameters,
                                       const py::args& args, const py::kwargs& kwargs, py::dict& rest) {
  return bind_arguments(function, parameters, args, kwargs, &rest);
}

std::vector<py::object> bind_arguments(const std::string& function, const std::vector<Parameter>& parameters,
                                       const py::args& args, const py::kwargs& kwargs, py::dict* rest) {
  const size_t count = parameters.size();
  const size_t given = args.size();
  std::vector<py::object> values(count);
  // Extra positionals are left out here and reported only after the keywords, so a bad keyword is
  // raised first.
  for (size_t i = 0; i < std::min(given, count); ++i) values[i] = args[i];

  for (auto [keyword, value] : kwargs) {
    const size_t slot = slot_of(parameters, keyword);
    // %S: a keyword is any text, lone surrogates included.
    if (slot == count) {
      if (rest != nullptr) {
        (*rest)[keyword] = value;
        continue;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function.c_str(), keyword.ptr());
      throw py::error_already_set();
    }
    // A slot already set can only come from a positional, since keyword names in kwargs are
    // distinct.
    if (values[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", function.c_str(), keyword.ptr());
      throw py::error_already_set();
    }
    values[slot] = py::reinterpret_borrow<py::object>(value);
  }

  const size_t with_default = static_cast<size_t>(
      std::count_if(parameters.begin(), parameters.end(), [](const Parameter& p) { return bool(p.default_value); }));
  if (given > count) {
    // With defaults the count is a range: for three parameters, one with a default, and four
    // given, "takes from 2 to 3 positional arguments but 4 were given".
    const std::string takes = with_default > 0
                                  ? "from " + std::to_string(count - with_default) + " to " + std::to_string(count)
                                  : std::to_string(count);
    const bool plural = with_default > 0 || count != 1;
    type_error(function + "() takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }

  std::vector<std::string> missing;
  // Missing names are listed in parameter order, all in one error.
  for (size_t i = 0; i < count; ++i)
    if (!values[i] && !parameters[i].default_value) missing.emplace_back(parameters[i].name);
  if (!missing.empty())
    type_error(function + "() missing " + std::to_string(missing.size()) + " required positional argument" +
               (missing.size() == 1 ? "" : "s") + ": " + listed(missing));

  // Defaults are filled only after the missing check, which relies on unset slots still being
  // empty.
  for (size_t i = 0; i < count; ++i)
    if (!values[i]) values[i] = parameters[i].default_value;
  return values;
}

}  // namespace qv
