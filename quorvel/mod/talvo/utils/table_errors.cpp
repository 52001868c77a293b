/*
 * Builds the text that names a failing table, "the <kind> table of <code> at <path>", from a
 * manager and a code or from an opened table's folder, and raises OSError with that text and the
 * cause's message, chained to the Python error that caused it.
 */
#include "table_errors.hpp"

#include "qv/exception_flow.hpp"
#include "qv/python.hpp"

namespace table_errors {
namespace {
std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }
}  // namespace

std::string describe(const py::handle& kind, const py::handle& code, const py::handle& path) {
  return "the " + text(kind) + " table of " + text(code) + " at " + text(path);
}

std::string describe(const py::object& bz, const py::object& code) {
  return describe(bz.attr("name"), code, bz.attr("shm_path")(code));
}

std::string describe_opened(const py::object& bz, const py::object& table) {
  py::object rootdir = qv::getattr_or(table, "rootdir", py::none());
  // A table with no rootdir, or one that is not a str, gets an empty text instead of a
  // description.
  if (!PyUnicode_Check(rootdir.ptr())) return {};
  py::object code = qv::lookup("os.path", "basename")(rootdir);
  return describe(bz.attr("name"), code, rootdir);
}

void raise_naming(const std::string& verb, const std::string& described, py::error_already_set& cause) {
  qv::raise_from(PyExc_OSError, verb + " " + described + ": " + text(cause.value()), cause);
}

}  // namespace table_errors
