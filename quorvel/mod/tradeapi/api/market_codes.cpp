#include "market_codes.hpp"

#include <array>
#include <string_view>

namespace broker {
namespace {

struct SuffixRule {
  const char* pattern;
  const char* suffix;
  std::array<std::string_view, 7> prefixes;
};

constexpr std::array<SuffixRule, 3> kRules{{
    {"^(00|12|30|15|16|17|18)\\d+$", "SZ", {"00", "12", "30", "15", "16", "17", "18"}},
    {"^(11|60|688|689|5)\\d+$", "SH", {"11", "60", "688", "689", "5"}},
    {"^(4|8|9)\\d+$", "BJ", {"4", "8", "9"}},
}};

// Whether the characters of `code` from `begin` on are one or more decimal
// digits, up to the end or a final "\n".
bool digits_to_end(py::handle code, Py_ssize_t begin, Py_ssize_t length) {
  const int kind = PyUnicode_KIND(code.ptr());
  const void* data = PyUnicode_DATA(code.ptr());
  Py_ssize_t end = length;
  if (end > begin + 1 && PyUnicode_READ(kind, data, end - 1) == '\n') --end;
  if (end <= begin) return false;
  for (Py_ssize_t i = begin; i < end; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 128 ? (c < '0' || c > '9') : !Py_UNICODE_ISDECIMAL(c)) return false;
  }
  return true;
}

bool starts_with(py::handle code, Py_ssize_t length, std::string_view prefix) {
  if (length < static_cast<Py_ssize_t>(prefix.size())) return false;
  const int kind = PyUnicode_KIND(code.ptr());
  const void* data = PyUnicode_DATA(code.ptr());
  for (size_t i = 0; i < prefix.size(); ++i)
    if (PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i)) != static_cast<Py_UCS4>(prefix[i])) return false;
  return true;
}

}  // namespace

const char* bare_code_suffix(py::handle code) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(code.ptr());
  for (const SuffixRule& rule : kRules) {
    for (std::string_view prefix : rule.prefixes) {
      if (prefix.empty()) break;
      // The alternation is tried in order and the regex backtracks into the
      // next one when the rest fails, so every listed prefix is tried.
      if (starts_with(code, length, prefix) && digits_to_end(code, static_cast<Py_ssize_t>(prefix.size()), length))
        return rule.suffix;
    }
  }
  return nullptr;
}

bool is_builtin_suffix_table(py::handle table) {
  if (!PyDict_CheckExact(table.ptr()) || PyDict_GET_SIZE(table.ptr()) != static_cast<Py_ssize_t>(kRules.size()))
    return false;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (const SuffixRule& rule : kRules) {
    if (!PyDict_Next(table.ptr(), &position, &key, &value)) return false;
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
    if (PyUnicode_CompareWithASCIIString(key, rule.pattern) != 0) return false;
    if (PyUnicode_CompareWithASCIIString(value, rule.suffix) != 0) return false;
  }
  return true;
}

}  // namespace broker
