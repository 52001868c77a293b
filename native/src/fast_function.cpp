#include "qv/fast_function.hpp"

#include <structmember.h>

#include "qv/kept.hpp"
#include "qv/python.hpp"

namespace qv {

// ---- binding arguments ------------------------------------------------------

Signature::Signature(std::string function, std::vector<Parameter> parameters)
    : function_(std::move(function)), parameters_(std::move(parameters)) {
  names_.reserve(parameters_.size());
  for (const auto& parameter : parameters_) names_.push_back(interned(parameter.name).ptr());
  while (required_ < parameters_.size() && !parameters_[required_].default_value) ++required_;
}

bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) const {
  const auto given = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  const size_t count = parameters_.size();
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    // The common call: positional arguments only, trailing defaults filled.
    if (given < required_ || given > count) {
      fail(args, nargs, kwnames);
      return false;
    }
    for (size_t i = 0; i < given; ++i) values[i] = args[i];
    for (size_t i = given; i < count; ++i) values[i] = parameters_[i].default_value.ptr();
    return true;
  }
  return bind_keywords(args, nargs, kwnames, values);
}

bool Signature::bind_keywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) const {
  const auto given = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  const size_t count = parameters_.size();
  if (given > count) {
    fail(args, nargs, kwnames);
    return false;
  }
  for (size_t i = 0; i < count; ++i) values[i] = i < given ? args[i] : nullptr;
  const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    size_t slot = count;
    for (size_t i = 0; i < count && slot == count; ++i)
      if (names_[i] == keyword) slot = i;  // interned keywords: the same object
    for (size_t i = 0; i < count && slot == count; ++i) {
      const int equal = PyUnicode_Compare(names_[i], keyword);
      if (equal == -1 && PyErr_Occurred()) return false;  // by hand: -1 is also "less"; the caller sees the error
      if (equal == 0) slot = i;
    }
    if (slot == count || values[slot] != nullptr) {
      fail(args, nargs, kwnames);
      return false;
    }
    values[slot] = args[given + static_cast<size_t>(k)];
  }
  for (size_t i = 0; i < count; ++i) {
    if (values[i] != nullptr) continue;
    if (!parameters_[i].default_value) {
      fail(args, nargs, kwnames);
      return false;
    }
    values[i] = parameters_[i].default_value.ptr();
  }
  return true;
}

void Signature::fail(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
  // Rare: rebuild the call as a tuple and a dictionary and let the general
  // binder raise the host's error with its texts.
  try {
    const auto given = static_cast<size_t>(PyVectorcall_NARGS(nargs));
    py::tuple positional(given);
    for (size_t i = 0; i < given; ++i) positional[i] = py::reinterpret_borrow<py::object>(args[i]);
    py::dict keywords;
    const Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < count; ++k)
      keywords[PyTuple_GET_ITEM(kwnames, k)] = py::reinterpret_borrow<py::object>(args[given + static_cast<size_t>(k)]);
    bind_arguments(function_, parameters_, py::reinterpret_borrow<py::args>(positional),
                   py::reinterpret_borrow<py::kwargs>(keywords));
    PyErr_Format(PyExc_TypeError, "%s() got arguments it cannot bind", function_.c_str());
  } catch (...) {
    set_error_from_current_exception();
  }
}

// ---- the function type ------------------------------------------------------

namespace {

struct FastFunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FastBody* body;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  PyObject* signature;  // `__signature__`: made on the first read, or set
};

PyObject* fast_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<FastFunctionObject*>(callable);
  return self->body->call(args, static_cast<Py_ssize_t>(PyVectorcall_NARGS(nargsf)), kwnames);
}

// As a Python function: read through an instance it is a bound method, read
// through the class it is itself.
PyObject* fast_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* fast_repr(PyObject* self) {
  auto* function = reinterpret_cast<FastFunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U>", function->qualname);
}

void fast_dealloc(PyObject* self) {
  auto* function = reinterpret_cast<FastFunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete function->body;
  Py_XDECREF(function->name);
  Py_XDECREF(function->qualname);
  Py_XDECREF(function->module);
  Py_XDECREF(function->doc);
  Py_XDECREF(function->dict);
  Py_XDECREF(function->signature);
  type->tp_free(self);
  Py_DECREF(type);
}

int fast_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* function = reinterpret_cast<FastFunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function->dict);
  Py_VISIT(function->signature);
  return 0;
}

// Made when first asked for (by `inspect`, `help()`), never on a call.
PyObject* fast_get_signature(PyObject* self, void*) {
  auto* function = reinterpret_cast<FastFunctionObject*>(self);
  if (function->signature == nullptr) {
    try {
      std::optional<ShownParameters> shown = function->body->shown_parameters();
      if (!shown) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
      }
      // Building it calls the host, which may let another thread build one
      // meanwhile: the last one made is kept.
      Py_XSETREF(function->signature, inspect_signature(*shown).release().ptr());
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }
  return Py_NewRef(function->signature);
}

// As on a Python function, a caller may set its own (None hides it from
// `inspect`, which then reads the function as if it had none).
int fast_set_signature(PyObject* self, PyObject* value, void*) {
  auto* function = reinterpret_cast<FastFunctionObject*>(self);
  Py_XSETREF(function->signature, Py_XNewRef(value));
  return 0;
}

PyMemberDef fast_members[] = {
    {"__name__", T_OBJECT, offsetof(FastFunctionObject, name), 0, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FastFunctionObject, qualname), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FastFunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FastFunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FastFunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FastFunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef fast_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                             {"__signature__", fast_get_signature, fast_set_signature, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot fast_slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                            {Py_tp_descr_get, reinterpret_cast<void*>(fast_descr_get)},
                            {Py_tp_repr, reinterpret_cast<void*>(fast_repr)},
                            {Py_tp_dealloc, reinterpret_cast<void*>(fast_dealloc)},
                            {Py_tp_traverse, reinterpret_cast<void*>(fast_traverse)},
                            {Py_tp_members, fast_members},
                            {Py_tp_getset, fast_getset},
                            {0, nullptr}};

// Vector call for its calls, and a method descriptor for the interpreter: a
// method call on an instance passes `self` first instead of making a bound
// method (the host does so for its own functions).
PyType_Spec fast_spec = {"quorvel.function", sizeof(FastFunctionObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                             Py_TPFLAGS_HAVE_GC,
                         fast_slots};

PyTypeObject* fast_function_type() {
  // One type per extension module (the helpers are linked into each), made on
  // first use and kept. Made through the host, which may collect garbage on the way.
  return reinterpret_cast<PyTypeObject*>(kept_for_process([] { return checked(PyType_FromSpec(&fast_spec)); }).ptr());
}

}  // namespace

FastBody* fast_function_body(PyObject* function) { return reinterpret_cast<FastFunctionObject*>(function)->body; }

py::object make_fast_function(std::unique_ptr<FastBody> body, FastFunctionInfo info) {
  PyTypeObject* type = fast_function_type();
  auto* function = PyObject_GC_New(FastFunctionObject, type);
  // by hand: an object not filled yet, which no reference may own
  if (function == nullptr) throw py::error_already_set();
  function->vectorcall = fast_vectorcall;
  function->body = body.release();
  function->name = py::str(info.name).release().ptr();
  function->qualname = py::str(info.qualname.empty() ? info.name : info.qualname).release().ptr();
  function->module = (info.module ? info.module : py::none()).release().ptr();
  function->doc = (info.doc ? info.doc : py::none()).release().ptr();
  function->dict = nullptr;
  function->signature = nullptr;
  PyObject_GC_Track(function);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
}

namespace {

// Hands the call on as it came; shows the parameters it was given.
class ForwardingBody final : public FastBody {
 public:
  ForwardingBody(py::object target, ShownParameters parameters)
      : target_(std::move(target)), parameters_(std::move(parameters)) {}

  PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) override {
    return PyObject_Vectorcall(target_.ptr(), args, static_cast<size_t>(nargs), kwnames);
  }

  std::optional<ShownParameters> shown_parameters() const override { return parameters_; }

 private:
  py::object target_;
  ShownParameters parameters_;
};

}  // namespace

py::object forwarding_function(py::object target, FastFunctionInfo info, ShownParameters parameters) {
  return make_fast_function(std::make_unique<ForwardingBody>(std::move(target), std::move(parameters)),
                            std::move(info));
}

}  // namespace qv
