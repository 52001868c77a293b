#include "qv/lazy_iterator.hpp"

#include <memory>

#include "qv/kept.hpp"
#include "qv/python.hpp"

namespace qv {
namespace {

struct LazyIterator {
  // Shared so that a running step keeps its own closure alive whatever
  // happens to the iterator meanwhile.
  std::shared_ptr<IteratorStep> step;
  bool running = false;
  bool exhausted = false;

  py::object next() {
    // A step runs host code (properties, the data proxy, loggers), which may
    // pull this same iterator again, or let another thread pull it. As a
    // generator does, that request is refused instead of running a second
    // step over the first one's state.
    if (running) raise(PyExc_ValueError, "generator already executing");
    if (exhausted) throw py::stop_iteration();
    std::shared_ptr<IteratorStep> current = step;
    running = true;
    py::object value;
    try {
      value = (*current)();
    } catch (...) {
      // A generator that raised is finished: later requests end at once.
      running = false;
      finish();
      throw;
    }
    running = false;
    if (!value) {
      finish();
      throw py::stop_iteration();
    }
    return value;
  }

  // Drops what the steps held (the environment, the days); the closure itself
  // goes only once the step that ran last has returned.
  void finish() {
    exhausted = true;
    step.reset();
  }
};

// Registered once per extension module on first use, module-local like the
// function wrapper, so modules sharing the helpers never collide. The scope
// that holds the class is kept.
void register_iterator_type() {
  (void)kept_for_process([] {
    py::module_ scope(checked(PyModule_New("quorvel._iterators")));
    py::class_<LazyIterator>(scope, "iterator", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &LazyIterator::next);
    return scope;
  });
}

}  // namespace

py::object make_lazy_iterator(IteratorStep step) {
  register_iterator_type();
  return py::cast(LazyIterator{std::make_shared<IteratorStep>(std::move(step))});
}

}  // namespace qv
