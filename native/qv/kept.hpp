// Objects kept for the life of the process: a class, a module's dictionary, a
// bound method looked up once and used on every call.
//
//   const py::object& dumps = qv::kept_for_process([] { return qv::lookup("json", "dumps"); });
//
// Made on the first call under the interpreter lock, once even when threads
// race to it, and never released: a function-local `static py::object` would
// be released by the C++ runtime at exit, after the interpreter is gone, and
// crash there.
//
// Anything made once by calling into the host is made this way, never as the
// initialiser of a function-local static: a maker that imports or runs Python
// code may let the GIL go, and a second thread reaching the same static then
// waits on the C++ guard while holding the GIL the first one needs to finish,
// so both hang. Here a waiting thread gives the GIL up first, through
// `qv::without_gil`, and takes it back as a thread the host may end there
// must (native/qv/thread_end.hpp): no destructor of this guard takes the GIL
// back, as pybind11's once-guard does. A value that is
// not an object (a module's namespace, a type pointer) is kept the same way
// with `qv::made_for_process`:
//
//   const qv::ModuleNamespace& place = qv::made_for_process([] { return qv::module_namespace("time"); });
//
// A plain static stays right only where its initialiser never lets the GIL go
// (an interned name, a lookup in a type's dictionary).
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "qv/thread_end.hpp"

namespace qv {
namespace py = pybind11;

// What `make()` returns, made on the first call of this site and kept (a
// copy of it; its destructor never runs). Each lambda is a type of its own,
// so each site written with one keeps its own value; a function pointer or a
// named functor would share one store between sites, so only lambdas (class
// types) are taken. A maker that throws leaves nothing made: the next call
// tries again.
namespace detail {

// One site's value: made by the one thread that holds `making`, read by every
// thread once `made` says so. The storage is never destroyed.
template <typename Value>
struct ProcessStore {
  alignas(Value) unsigned char storage[sizeof(Value)] = {};
  std::atomic<bool> made{false};
  std::mutex making;

  Value& value() { return *std::launder(reinterpret_cast<Value*>(storage)); }
};

// Nothing of it is torn down at exit, after the interpreter is gone.
static_assert(std::is_trivially_destructible_v<ProcessStore<py::object>>);

}  // namespace detail

template <typename Make>
const auto& made_for_process(Make&& make) {
  static_assert(std::is_class_v<std::remove_cvref_t<Make>>, "write the maker as a lambda at the site");
  using Value = std::remove_cvref_t<std::invoke_result_t<Make&>>;
  constinit static detail::ProcessStore<Value> store;
  if (store.made.load(std::memory_order_acquire)) return store.value();
  // The maker may let the GIL go: a thread that finds another one making the
  // value waits without the GIL, so the maker can finish.
  std::unique_lock<std::mutex> making(store.making, std::try_to_lock);
  if (!making.owns_lock()) without_gil([&] { making.lock(); });
  if (!store.made.load(std::memory_order_relaxed)) {
    ::new (store.storage) Value(make());
    store.made.store(true, std::memory_order_release);
  }
  return store.value();
}

// The object `make()` returns, made on the first call of this site and kept.
template <typename Make>
const py::object& kept_for_process(Make&& make) {
  static_assert(std::is_class_v<std::remove_cvref_t<Make>>, "write the maker as a lambda at the site");
  // The wrapping lambda is a type of its own for each `Make`, so each site still keeps its own.
  return made_for_process([&] { return py::object(std::forward<Make>(make)()); });
}

}  // namespace qv
