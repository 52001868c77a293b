#include "qv/lazy_iterator.hpp"

namespace qv {
namespace {

struct LazyIterator {
  IteratorStep step;
  bool exhausted = false;

  py::object next() {
    if (exhausted) throw py::stop_iteration();
    py::object value;
    try {
      value = step();
    } catch (...) {
      // A generator that raised is finished: later requests end at once.
      exhausted = true;
      throw;
    }
    if (!value) {
      exhausted = true;
      step = nullptr;  // drop what the steps held (the environment, the days)
      throw py::stop_iteration();
    }
    return value;
  }
};

// Registered once per extension module on first use, module-local like the
// function wrapper, so modules sharing the helpers never collide.
void register_iterator_type() {
  static bool registered = false;
  if (registered) return;
  static auto* scope = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("quorvel._iterators")));
  py::class_<LazyIterator>(*scope, "iterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &LazyIterator::next);
  registered = true;
}

}  // namespace

py::object make_lazy_iterator(IteratorStep step) {
  register_iterator_type();
  return py::cast(LazyIterator{std::move(step)});
}

}  // namespace qv
