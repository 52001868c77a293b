// QV_MODULE(name, m): the entry point of one deliverable.
//
// Like PYBIND11_MODULE, but an error raised by the module body reaches the
// importer unchanged (pybind11 would replace it with an ImportError
// "initialization failed"): a module whose body needs another module fails to
// import with that module's own error. pybind11's generated signatures are
// switched off, so docstrings are exactly the ones the module gives; the
// module's pybind11 functions show their parameters to `inspect` instead
// (native/qv/shown_signature.hpp).
#pragma once
#include <pybind11/pybind11.h>

#include "qv/shown_signature.hpp"

#define QV_MODULE(name, variable)                                                              \
  PYBIND11_MODULE_PYINIT(name)                                                                 \
  static void PYBIND11_CONCAT(qv_module_body_, name)(::pybind11::module_&);                    \
  int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * module_object) {                        \
    try {                                                                                      \
      ::pybind11::detail::ensure_internals();                                                  \
      auto module = ::pybind11::reinterpret_borrow<::pybind11::module_>(module_object);        \
      if (!::pybind11::detail::get_cached_module(module.attr("__spec__").attr("name"))) {      \
        ::pybind11::options options;                                                           \
        options.disable_function_signatures();                                                 \
        PYBIND11_CONCAT(qv_module_body_, name)(module);                                        \
        ::qv::show_module_signatures(module);                                                  \
        ::pybind11::detail::cache_completed_module(module);                                    \
      }                                                                                        \
      return 0;                                                                                \
    } catch (::pybind11::error_already_set & error) {                                          \
      error.restore();                                                                         \
    } catch (const std::exception& error) {                                                    \
      ::pybind11::set_error(PyExc_ImportError, error.what());                                  \
    }                                                                                          \
    return -1;                                                                                 \
  }                                                                                            \
  void PYBIND11_CONCAT(qv_module_body_, name)(::pybind11::module_ & (variable))
