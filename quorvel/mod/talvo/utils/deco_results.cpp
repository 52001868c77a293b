// global_cache and copy_val: decorators acting on results.
//
// global_cache memoises every decorated function in the one module-wide LRU
// cache GLOBAL_CACHE (looked up at each call, so replacing it takes effect).
// An entry belongs to one function and one set of arguments: the key holds the
// function itself with its module and qualified name, the arguments
// themselves and their text form, so neither two functions of one name nor
// equal-looking but different arguments ever share a result. Calls whose
// arguments cannot be hashed are computed every time and never stored.
#include <pybind11/pybind11.h>

#include "deco_utils_parts.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module_globals.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace deco_utils {
namespace {

qv::ModuleGlobals globals;

const char* const kGlobalCacheDoc = "全局所有函数的缓存,只为了加速一点\n    ";

// The cache key of one call, or nothing when an argument cannot be hashed.
std::optional<py::object> cache_key(py::handle f, const py::args& args, const py::kwargs& kwargs) {
  // The text form is taken first, so an argument without one fails before `f` runs.
  py::str text = py::str("{0}-{1}").format(args, kwargs);
  py::tuple keywords = py::tuple(qv::call_method<"items">(kwargs));  // in the order given
  py::tuple key = py::make_tuple(qv::getattr_or(f, "__module__", py::none()),
                                 qv::getattr_or(f, "__qualname__", py::none()), f, args, keywords, text);
  if (PyObject_Hash(key.ptr()) == -1) {  // by hand: -1 only on failure, and a TypeError is the answer "unhashable"
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return key;
}

py::object global_cache(py::object f) {
  auto call = [f](py::args args, py::kwargs kwargs) -> py::object {
    std::optional<py::object> key = cache_key(f, args, kwargs);
    if (!key) return f(*args, **kwargs);
    py::object cache = globals.get<"GLOBAL_CACHE">();
    try {
      return cache[*key];
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_KeyError)) throw;
    }
    cache[*key] = f(*args, **kwargs);
    return cache[*key];
  };
  return qv::wraps(f, call, {"_wrapper", "global_cache.<locals>._wrapper", kModule});
}

py::object copy_val(py::object func) {
  auto call = [func](py::args args, py::kwargs kwargs) -> py::object {
    return qv::lookup("copy", "copy")(func(*args, **kwargs));
  };
  return qv::wraps(func, call, {"__wrapper", "copy_val.<locals>.__wrapper", kModule});
}

}  // namespace

void add_result_decorators(py::module_& m) {
  globals.bind(m);
  m.attr(qv::name<"GLOBAL_CACHE">()) = qv::lookup("cachetools", "LRUCache")(py::arg("maxsize") = 128);
  m.def("global_cache", &global_cache, py::arg("f"), kGlobalCacheDoc);
  m.def("copy_val", &copy_val, py::arg("func"));
}

}  // namespace deco_utils
