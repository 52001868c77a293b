// Probes of the helpers for calls into the host: status checks, keyword calls,
// objects kept for the process, the host's private lookups, `with` blocks,
// exception chaining, which errors count as ordinary, and threads the host
// ends inside C++.
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qv/exception_flow.hpp"
#include "qv/handling_exception.hpp"
#include "qv/host_internals.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/recursion_guard.hpp"
#include "qv/thread_end.hpp"

namespace py = pybind11;

namespace {

// Throws the C++ exception named by `kind` (a Python error for "python").
[[noreturn]] void throw_cxx(const std::string& kind) {
  if (kind == "runtime") throw std::runtime_error("runtime trouble");
  if (kind == "range") throw std::out_of_range("out of range");
  if (kind == "value") throw py::value_error("bad value");
  if (kind == "python") qv::raise(PyExc_KeyError, "python key");
  if (kind == "memory") throw std::bad_alloc();
  throw 42;  // no translator knows it
}

// The depth of nested lists, counted against the host's recursion limit.
size_t nested_depth(py::handle value) {
  if (!PyList_Check(value.ptr())) return 0;
  qv::RecursionGuard level(" while measuring a nested list");
  size_t deepest = 0;
  for (py::handle item : value) deepest = std::max(deepest, nested_depth(item));
  return deepest + 1;
}

// A thread ended by `pthread_exit` (as the host ends one), whose frame notes
// whether the unwind went through it on its way to the thread's start.
struct EndedThread {
  std::string helper;  // what the unwind is handed to on its way
  bool unwound = false;
};

struct UnwoundMark {
  bool& unwound;
  ~UnwoundMark() { unwound = true; }
};

// The thread's body: ended inside a host call, or inside `try` with the
// unwind handed to a helper from `catch (...)`. A helper that kept it would
// end the process ("exception not rethrown"). The thread never holds the GIL:
// each helper must let the unwind go before it touches the host.
void* end_thread(void* arg) {
  auto& ended = *static_cast<EndedThread*>(arg);
  UnwoundMark mark{ended.unwound};
  if (ended.helper == "host_call") qv::host_call([]() -> PyObject* { pthread_exit(nullptr); });
  try {
    pthread_exit(nullptr);
  } catch (...) {
    if (ended.helper == "set_error_from_current_exception") qv::set_error_from_current_exception();
    if (ended.helper == "current_exception_as_error") (void)qv::current_exception_as_error();
    if (ended.helper == "pass_on_unless_ordinary") qv::pass_on_unless_ordinary();
    if (ended.helper == "on_thread_end") qv::on_thread_end();
  }
  return nullptr;
}

// Waiters of `wait_without_gil`, counted and woken from other threads.
struct WithoutGilWaiters {
  std::mutex mutex;
  std::condition_variable woken;
  int waiting = 0;
  bool wake = false;
};

WithoutGilWaiters& without_gil_waiters() {
  static WithoutGilWaiters waiters;
  return waiters;
}

}  // namespace

void add_call_probes(py::module_& m) {
  // Whether the unwind of a thread ended as the host ends one went on through
  // `helper` to the thread's start.
  m.def("ended_through", [](const std::string& helper) {
    EndedThread ended{helper};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, end_thread, &ended) != 0) throw std::runtime_error("no thread");
    pthread_join(thread, nullptr);
    return ended.unwound;
  }, py::arg("helper"));
  // Waits without the GIL until `wake_without_gil_waiters` wakes the threads
  // waiting then, or `seconds` pass: true when woken.
  m.def("wait_without_gil", [](double seconds) {
    WithoutGilWaiters& waiters = without_gil_waiters();
    return qv::without_gil([&] {
      std::unique_lock lock(waiters.mutex);
      ++waiters.waiting;
      const bool woken = waiters.woken.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return waiters.wake; });
      // The last one woken takes the call back.
      if (--waiters.waiting == 0) waiters.wake = false;
      return woken;
    });
  }, py::arg("seconds"));
  m.def("without_gil_waiting", [] {
    WithoutGilWaiters& waiters = without_gil_waiters();
    std::lock_guard lock(waiters.mutex);
    return waiters.waiting;
  });
  m.def("wake_without_gil_waiters", [] {
    WithoutGilWaiters& waiters = without_gil_waiters();
    {
      std::lock_guard lock(waiters.mutex);
      waiters.wake = true;
    }
    waiters.woken.notify_all();
  });
  // Work without the GIL that fails with a C++ exception.
  m.def("without_gil_failing", [](const std::string& text) {
    qv::without_gil([&] { throw std::out_of_range(text); });
  }, py::arg("text"));

  // A status from the host's C API, checked.
  m.def("set_item_status", [](py::object target, py::object key, py::object value) {
    return qv::checked_status(PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()));
  }, py::arg("target"), py::arg("key"), py::arg("value"));
  m.def("truth_status", [](py::object value) { return qv::checked_status(PyObject_IsTrue(value.ptr())); },
        py::arg("value"));
  m.def("size_status", [](py::object value) { return qv::checked_status(PyObject_Size(value.ptr())); },
        py::arg("value"));

  // obj.take(first, second=second), obj.take(first) and obj.take(first=..., second=...).
  m.def("take_with_keyword", [](py::object obj, py::object first, py::object second) {
    return qv::call_method<"take">(obj, first, qv::kw<"second">(second));
  }, py::arg("obj"), py::arg("first"), py::arg("second"));
  m.def("take_by_keywords", [](py::object obj, py::object first, py::object second) {
    return qv::call_method<"take">(obj, qv::kw<"first">(first), qv::kw<"second">(second));
  }, py::arg("obj"), py::arg("first"), py::arg("second"));
  m.def("take_positional", [](py::object obj, py::object first) { return qv::call_method<"take">(obj, first); },
        py::arg("obj"), py::arg("first"));
  // obj.<name>(first, second=second) for a name given at run time; a C++
  // value as the keyword's value, converted as pybind11 converts it.
  m.def("named_with_keyword", [](py::object obj, py::object name, py::object first, int second) {
    return qv::call_method_named(obj, name, first, qv::kw<"second">(second));
  }, py::arg("obj"), py::arg("name"), py::arg("first"), py::arg("second"));
  // func(first, second=second).
  m.def("call_with_keyword", [](py::object func, py::object first, py::object second) {
    return qv::call(func, first, qv::kw<"second">(second));
  }, py::arg("func"), py::arg("first"), py::arg("second"));

  // What `make()` gave at this site's first call, kept from then on.
  m.def("kept_once", [](py::object make) { return qv::kept_for_process([&] { return make(); }); }, py::arg("make"));
  // A second site, for threads racing to the first call.
  m.def("kept_raced", [](py::object make) { return qv::kept_for_process([&] { return make(); }); }, py::arg("make"));
  // A value that is not an object, made at this site's first call: the length of what `make()` gave.
  m.def("made_length", [](py::object make) { return qv::made_for_process([&] { return py::len(make()); }); },
        py::arg("make"));

  // The attribute along the type's MRO, descriptors not called; None when missing.
  m.def("type_lookup", [](py::object cls, py::str name) -> py::object {
    if (!PyType_Check(cls.ptr())) qv::raise(PyExc_TypeError, "a class is needed");
    PyObject* found = qv::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
    return found ? py::reinterpret_borrow<py::object>(found) : py::none();
  }, py::arg("cls"), py::arg("name"));
  m.def("long_sign", [](py::int_ value) { return qv::long_sign(value); }, py::arg("value"));
  m.def("function_text", [](py::object callable) { return qv::function_text(callable); }, py::arg("callable"));
  m.def("optional_attr", [](py::object obj, py::str name, py::object fallback) -> py::object {
    PyObject* value = nullptr;
    const int found = qv::optional_attr(obj, name, &value);
    if (found < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(value) : fallback;
  }, py::arg("obj"), py::arg("name"), py::arg("fallback"));
  // The dictionary an instance keeps in its slot (None when the slot is empty
  // or its type keeps none), read without asking the host's attribute lookup.
  m.def("instance_dict", [](py::object obj) -> py::object {
    PyObject** slot = qv::instance_dict_slot(obj);
    return slot && *slot ? py::reinterpret_borrow<py::object>(*slot) : py::none();
  }, py::arg("obj"));
  m.def("presized_dict", [](Py_ssize_t size, py::list keys) {
    py::dict made = qv::presized_dict(size);
    for (py::handle key : keys) made[key] = py::none();
    return made;
  }, py::arg("size"), py::arg("keys"));
  // A fresh bytes object of `text` grown or cut in place to `size`: the prefix kept.
  m.def("resized_bytes", [](py::bytes text, Py_ssize_t size) -> py::object {
    const std::string_view view = text;
    PyObject* bytes = qv::checked(PyBytes_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()))).release().ptr();
    qv::resize_bytes(bytes, size);
    return py::reinterpret_steal<py::object>(bytes);
  }, py::arg("text"), py::arg("size"));
  // A float of the float type `cls` holding `value`, made without calling `cls`.
  m.def("new_float", [](py::object cls, double value) {
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), &PyFloat_Type))
      qv::raise(PyExc_TypeError, "a float type is needed");
    return qv::new_float(reinterpret_cast<PyTypeObject*>(cls.ptr()), value);
  }, py::arg("cls"), py::arg("value"));
  // The host's error that a thrown C++ exception of `kind` becomes.
  m.def("error_of", [](const std::string& kind) -> py::object {
    try {
      throw_cxx(kind);
    } catch (...) {
      py::error_already_set error = qv::current_exception_as_error();
      return error.value();
    }
  }, py::arg("kind"));

  // `with manager: body()`, then a C++ exception of `kind` when one is named.
  m.def("with_context", [](py::object manager, py::object body, const std::string& kind) {
    return qv::with_context(manager, [&] {
      py::object result = body();
      if (!kind.empty()) throw_cxx(kind);
      return result;
    });
  }, py::arg("manager"), py::arg("body"), py::arg("kind") = "");
  // `with manager as entered: return body(entered)`.
  m.def("with_context_as", [](py::object manager, py::object body) {
    return qv::with_context(manager, [&](py::object entered) { return body(entered); });
  }, py::arg("manager"), py::arg("body"));
  // `try: body() except Exception as e: raise OSError(text) from e`.
  m.def("raise_from", [](py::object body, const std::string& text) {
    try {
      body();
    } catch (py::error_already_set& caught) {
      qv::raise_from(PyExc_OSError, text, caught);
    }
  }, py::arg("body"), py::arg("text"));
  // ValueError(text) raised while `exception` is the one being handled.
  m.def("raise_while_handling", [](py::object exception, const std::string& text) {
    qv::HandlingException handling(exception);
    qv::raise(PyExc_ValueError, text);
  }, py::arg("exception"), py::arg("text"));
  // `try: return body() except Exception as e: return e`, as the system catches: an ordinary error is the
  // answer, anything else goes on.
  m.def("ordinary_caught", [](py::object body) -> py::object {
    try {
      return body();
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error)) throw;
      return error.value();
    }
  }, py::arg("body"));
  // The same through the host's C API, whose failure is a null and the pending error.
  m.def("ordinary_pending", [](py::object body) -> py::object {
    PyObject* result = PyObject_CallNoArgs(body.ptr());
    if (result != nullptr) return py::reinterpret_steal<py::object>(result);
    if (!qv::ordinary_error_pending()) throw py::error_already_set();
    return py::error_already_set().value();
  }, py::arg("body"));
  // body(), then a C++ exception of `kind` when one is named; whatever an ordinary error ends it with gives
  // "caught".
  m.def("ordinary_passed_on", [](py::object body, const std::string& kind) -> py::object {
    try {
      py::object result = body();
      if (!kind.empty()) throw_cxx(kind);
      return result;
    } catch (...) {
      qv::pass_on_unless_ordinary();
      return py::str("caught");
    }
  }, py::arg("body"), py::arg("kind") = "");
  m.def("has_attr", [](py::object obj, const std::string& name) { return qv::has_attr(obj, name.c_str()); },
        py::arg("obj"), py::arg("name"));
  m.def("nested_depth", [](py::object value) { return nested_depth(value); }, py::arg("value"));
  m.def("weakref_type", [] { return py::reinterpret_borrow<py::object>(qv::weakref_type()); });
}
