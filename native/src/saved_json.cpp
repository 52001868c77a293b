#include "qv/saved_json.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/python.hpp"

namespace qv {
namespace {

// The date kinds, each with the size of the payload its pickled form carries
// and whether a time zone may follow it.
struct DateKind {
  std::string_view name;
  Py_ssize_t payload_size;
  bool takes_zone;
};
constexpr std::array<DateKind, 3> kDateKinds{{
    {"datetime.date", 4, false},
    {"datetime.datetime", 10, true},
    {"datetime.time", 6, true},
}};

// numpy scalar codes as jsonpickle writes their dtype, with their sizes.
struct NumpyCode {
  std::string_view code;
  Py_ssize_t size;
};
constexpr std::array<NumpyCode, 12> kNumpyCodes{{
    {"b1", 1}, {"i1", 1}, {"i2", 2}, {"i4", 4}, {"i8", 8}, {"u1", 1},
    {"u2", 2}, {"u4", 4}, {"u8", 8}, {"f2", 2}, {"f4", 4}, {"f8", 8},
}};
constexpr std::array<std::string_view, 2> kNumpyScalarFunctions{"numpy._core.multiarray.scalar",
                                                                 "numpy.core.multiarray.scalar"};

bool is_tag(py::handle key) {
  return PyUnicode_Check(key.ptr()) && py::cast<std::string_view>(key).substr(0, 3) == "py/";
}

bool is_list(py::handle node, size_t size) {
  return PyList_Check(node.ptr()) && static_cast<size_t>(PyList_GET_SIZE(node.ptr())) == size;
}

bool is_text(py::handle node, std::string_view text) {
  return PyUnicode_Check(node.ptr()) && py::cast<std::string_view>(node) == text;
}

bool is_plain_int(py::handle node) { return PyLong_CheckExact(node.ptr()) != 0; }

// The value of a plain int that fits a long long.
std::optional<long long> small_int(py::handle node) {
  if (!is_plain_int(node)) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(node.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return value;
}

// A dictionary holding exactly the one key `key`.
bool is_single(py::handle node, const char* key) {
  return PyDict_Check(node.ptr()) && PyDict_GET_SIZE(node.ptr()) == 1 &&
         py::reinterpret_borrow<py::dict>(node).contains(key);
}

// The value under `key` of a dictionary that holds exactly that key.
py::object single(py::handle node, const char* key) { return py::reinterpret_borrow<py::dict>(node)[key]; }

// {"py/type": name} or {"py/function": name} with `name` among `names`.
template <typename Names>
bool names_one_of(py::handle node, const char* tag, const Names& names) {
  if (!is_single(node, tag)) return false;
  py::object name = single(node, tag);
  for (std::string_view each : names)
    if (is_text(name, each)) return true;
  return false;
}

bool names(py::handle node, const char* tag, std::string_view name) {
  return names_one_of(node, tag, std::array<std::string_view, 1>{name});
}

// The items of {"py/tuple": [...]} when `node` is exactly that, with `size` items.
std::optional<py::list> tuple_items(py::handle node, size_t size) {
  if (!is_single(node, "py/tuple")) return std::nullopt;
  py::object items = single(node, "py/tuple");
  if (!is_list(items, size)) return std::nullopt;
  return py::reinterpret_borrow<py::list>(items);
}

// What a refused tagged value names, for the error text: the tag, and the
// class or function it would import when one is given.
std::string describe(py::handle node) {
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(node)) {
    if (!is_tag(key)) continue;
    std::string text = "the tag '" + py::cast<std::string>(key) + "'";
    py::handle named = value;
    if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0) named = PyList_GET_ITEM(value.ptr(), 0);
    if (PyDict_Check(named.ptr()))
      for (const char* inner : {"py/type", "py/function"})
        if (is_single(named, inner)) named = single(named, inner).release();
    if (PyUnicode_Check(named.ptr())) text += " naming '" + py::cast<std::string>(named) + "'";
    return text;
  }
  return "a tagged value";
}

// Checks the whole text (building nothing) or builds its values. Both passes
// walk the same nodes in the same order and number the values jsonpickle
// numbers (dictionaries, lists and tagged objects, each before its parts), so
// a py/id found valid by the check names the same value when built.
class Reader {
 public:
  explicit Reader(bool building) : building_(building) {}

  py::object value(py::handle node) {
    PyObject* raw = node.ptr();
    if (raw == Py_None || PyBool_Check(raw) || PyLong_Check(raw) || PyFloat_Check(raw) || PyUnicode_Check(raw))
      return py::reinterpret_borrow<py::object>(node);
    if (PyList_Check(raw)) return list_value(node);
    if (PyDict_Check(raw)) return dict_value(node);
    refuse("a value of type " + std::string(Py_TYPE(raw)->tp_name));
  }

 private:
  // Where the reader stands, for error texts.
  class Step {
   public:
    Step(std::vector<std::string>& path, std::string name) : path_(path) { path_.push_back(std::move(name)); }
    ~Step() { path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    std::vector<std::string>& path_;
  };

  [[noreturn]] void refuse(const std::string& what) const {
    std::string where;
    for (const std::string& step : path_) where += "/" + step;
    if (where.empty()) where = "its top level";
    raise(PyExc_ValueError, "saved state holds " + what + " at " + where + ", which is not a value a saved state may hold");
  }

  // What a numbered value is, for the parts that may only refer to one kind
  // of value met before (a date-time's zone, a numpy scalar's dtype).
  enum class Role { Value, Zone, Dtype };
  struct Numbered {
    Role role;
    std::optional<NumpyCode> code;  // a dtype's code
  };

  // Takes the next number for `built` (an empty object while checking).
  size_t number(py::object built, Role role = Role::Value, std::optional<NumpyCode> code = std::nullopt) {
    numbered_.push_back({role, code});
    if (building_) built_.push_back(std::move(built));
    return numbered_.size() - 1;
  }

  // The number a py/id names, when it names a value met before (of `role`,
  // when one is asked for).
  std::optional<size_t> referred(py::handle node, std::optional<Role> role = std::nullopt) const {
    if (!is_single(node, "py/id")) return std::nullopt;
    std::optional<long long> n = small_int(single(node, "py/id"));
    if (!n || *n < 0 || static_cast<size_t>(*n) >= numbered_.size()) return std::nullopt;
    if (role && numbered_[static_cast<size_t>(*n)].role != *role) return std::nullopt;
    return static_cast<size_t>(*n);
  }

  py::object list_value(py::handle node) {
    py::list built;
    number(building_ ? built : py::object());
    size_t index = 0;
    for (py::handle item : node) {
      Step step(path_, std::to_string(index++));
      py::object each = value(item);
      if (building_) built.append(each);
    }
    return building_ ? py::object(built) : py::object();
  }

  py::object dict_value(py::handle node) {
    py::dict entries = py::reinterpret_borrow<py::dict>(node);
    for (auto [key, unused] : entries)
      if (is_tag(key)) return tagged_value(node);
    py::dict built;
    number(building_ ? built : py::object());
    for (auto [key, item] : entries) {
      Step step(path_, py::cast<std::string>(key));
      py::object each = value(item);
      if (building_) built[key] = each;
    }
    return building_ ? py::object(built) : py::object();
  }

  py::object tagged_value(py::handle node) {
    if (is_single(node, "py/tuple") && PyList_Check(single(node, "py/tuple").ptr())) return tuple_value(node);
    if (is_single(node, "py/set") && PyList_Check(single(node, "py/set").ptr())) return set_value(node);
    if (is_single(node, "py/id")) return reference(node);
    if (std::optional<DateKind> kind = date_kind(node)) return date_value(node, *kind);
    if (is_timedelta(node)) return timedelta_value(node);
    if (std::optional<NumpyCode> code = numpy_code(node)) return numpy_value(node, *code);
    refuse(describe(node));
  }

  py::object tuple_value(py::handle node) {
    auto items = py::reinterpret_borrow<py::list>(single(node, "py/tuple"));
    std::vector<py::object> built;
    size_t index = 0;
    for (py::handle item : items) {
      Step step(path_, std::to_string(index++));
      built.push_back(value(item));
    }
    if (!building_) return py::object();
    py::tuple tuple(built.size());
    for (size_t i = 0; i < built.size(); ++i) tuple[i] = built[i];
    return tuple;
  }

  // Set members must hash: plain scalars, tuples of them, dates and numbers.
  void check_set_member(py::handle item) {
    if (PyList_Check(item.ptr())) refuse("a list inside a set");
    if (!PyDict_Check(item.ptr())) return;
    if (is_single(item, "py/tuple") && PyList_Check(single(item, "py/tuple").ptr())) {
      for (py::handle inner : single(item, "py/tuple")) check_set_member(inner);
      return;
    }
    if (is_single(item, "py/set") || is_single(item, "py/id") || !std::any_of(item.begin(), item.end(), is_tag))
      refuse("a value that cannot be a set member");
  }

  py::object set_value(py::handle node) {
    py::set built;
    size_t index = 0;
    for (py::handle item : single(node, "py/set")) {
      Step step(path_, std::to_string(index++));
      check_set_member(item);
      py::object each = value(item);
      if (building_) built.add(each);
    }
    return building_ ? py::object(built) : py::object();
  }

  py::object reference(py::handle node) {
    std::optional<size_t> n = referred(node);
    if (!n) refuse(describe(node) + " to a value not met before");
    return building_ ? built_[*n] : py::object();
  }

  // {"py/object": kind, "__reduce__": [{"py/type": kind}, [payload, zone?]]}
  static std::optional<DateKind> date_kind(py::handle node) {
    py::dict entries = py::reinterpret_borrow<py::dict>(node);
    if (entries.size() != 2 || !entries.contains("py/object") || !entries.contains("__reduce__")) return std::nullopt;
    py::object reduce = entries["__reduce__"];
    for (const DateKind& kind : kDateKinds) {
      if (!is_text(entries["py/object"], kind.name)) continue;
      if (!is_list(reduce, 2) || !names(reduce[py::int_(0)], "py/type", kind.name)) return std::nullopt;
      py::object arguments = reduce[py::int_(1)];
      const bool fits = is_list(arguments, 1) || (kind.takes_zone && is_list(arguments, 2));
      if (!fits || !PyUnicode_Check(arguments[py::int_(0)].ptr())) return std::nullopt;
      return kind;
    }
    return std::nullopt;
  }

  py::bytes payload(py::handle text, Py_ssize_t size, const std::string& what) {
    py::bytes decoded;
    try {
      decoded = lookup("base64", "b64decode")(text);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ValueError)) throw;
      refuse(what + " whose payload is not base64");
    }
    if (PyBytes_GET_SIZE(decoded.ptr()) != size) refuse(what + " whose payload has the wrong size");
    return decoded;
  }

  py::object date_value(py::handle node, const DateKind& kind) {
    const std::string what = "a " + std::string(kind.name);
    py::object reduce = py::reinterpret_borrow<py::dict>(node)["__reduce__"];
    auto arguments = py::reinterpret_borrow<py::list>(py::object(reduce[py::int_(1)]));
    py::bytes bytes = payload(arguments[0], kind.payload_size, what);
    const size_t index = number(py::object());
    py::object zone;
    if (arguments.size() == 2) {
      Step step(path_, "tzinfo");
      zone = zone_value(arguments[1]);
    }
    if (!building_) return py::object();
    py::object built =
        valid_or_refused("a " + std::string(kind.name), [&] { return date_from_payload(kind, bytes, zone); });
    built_[index] = built;
    return built;
  }

  // What `make` builds; a value its constructor refuses (a day 40, a time
  // difference past the largest) is refused where it sits.
  template <typename Make>
  py::object valid_or_refused(const std::string& what, Make make) const {
    try {
      return make();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
      refuse(what + " that is not valid (" + py::str(error.value()).cast<std::string>() + ")");
    }
  }

  // The value a pickled date payload spells, built through the validating
  // constructor: the pickle constructor would take a day 40 as it is.
  static py::object date_from_payload(const DateKind& kind, const py::bytes& bytes, const py::object& zone) {
    const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
    auto microseconds = [](const unsigned char* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; };
    py::object tzinfo = zone ? zone : py::none();
    if (kind.name == "datetime.date") return lookup("datetime", "date")((b[0] << 8) | b[1], b[2], b[3]);
    if (kind.name == "datetime.time")
      return lookup("datetime", "time")(b[0] & 0x7f, b[1], b[2], microseconds(b + 3), tzinfo,
                                        py::arg("fold") = b[0] >> 7);
    return lookup("datetime", "datetime")((b[0] << 8) | b[1], b[2] & 0x7f, b[3], b[4], b[5], b[6],
                                          microseconds(b + 7), tzinfo, py::arg("fold") = b[2] >> 7);
  }

  // A fixed-offset zone: {"py/reduce": [{"py/type": "datetime.timezone"},
  // {"py/tuple": [offset] or [offset, name]}]}, or a py/id of one met before.
  py::object zone_value(py::handle node) {
    if (is_single(node, "py/id")) {
      std::optional<size_t> n = referred(node, Role::Zone);
      if (!n) refuse(describe(node) + " that is not a time zone met before");
      return building_ ? built_[*n] : py::object();
    }
    if (!is_single(node, "py/reduce"))
      refuse(PyDict_Check(node.ptr()) ? describe(node) : "a time zone of another kind");
    py::object reduce = single(node, "py/reduce");
    if (!is_list(reduce, 2) || !names(reduce[py::int_(0)], "py/type", "datetime.timezone")) refuse(describe(node));
    std::optional<py::list> parts = tuple_items(reduce[py::int_(1)], 1);
    if (!parts) parts = tuple_items(reduce[py::int_(1)], 2);
    if (!parts || !is_timedelta((*parts)[0]) || (parts->size() == 2 && !PyUnicode_Check((*parts)[1].ptr())))
      refuse("a time zone of another kind");
    const size_t index = number(py::object(), Role::Zone);
    py::object offset = timedelta_value((*parts)[0]);
    if (!building_) return py::object();
    py::object make = lookup("datetime", "timezone");
    py::object built = parts->size() == 2 ? make(offset, (*parts)[1]) : make(offset);
    built_[index] = built;
    return built;
  }

  // {"py/reduce": [{"py/type": "datetime.timedelta"}, {"py/tuple": [days, seconds, microseconds]}]}
  static bool is_timedelta(py::handle node) {
    if (!is_single(node, "py/reduce")) return false;
    py::object reduce = single(node, "py/reduce");
    if (!is_list(reduce, 2) || !names(reduce[py::int_(0)], "py/type", "datetime.timedelta")) return false;
    std::optional<py::list> parts = tuple_items(reduce[py::int_(1)], 3);
    return parts && std::all_of(parts->begin(), parts->end(), is_plain_int);
  }

  py::object timedelta_value(py::handle node) {
    const size_t index = number(py::object());
    if (!building_) return py::object();
    py::list parts = *tuple_items(single(node, "py/reduce")[py::int_(1)], 3);
    py::object built = valid_or_refused(
        "a datetime.timedelta", [&] { return lookup("datetime", "timedelta")(parts[0], parts[1], parts[2]); });
    built_[index] = built;
    return built;
  }

  // {"py/reduce": [{"py/function": "numpy._core.multiarray.scalar"},
  //   {"py/tuple": [dtype, {"py/b64": payload}]}]} where dtype is
  // {"py/reduce": [{"py/type": "numpy.dtype"}, {"py/tuple": [code, false, true]},
  //   {"py/tuple": [3, order, null, null, null, -1, -1, 0]}]}, or a py/id of a
  // dtype met before (jsonpickle writes a shared dtype once).
  std::optional<NumpyCode> numpy_code(py::handle node) const {
    if (!is_single(node, "py/reduce")) return std::nullopt;
    py::object reduce = single(node, "py/reduce");
    if (!is_list(reduce, 2) || !names_one_of(reduce[py::int_(0)], "py/function", kNumpyScalarFunctions))
      return std::nullopt;
    std::optional<py::list> arguments = tuple_items(reduce[py::int_(1)], 2);
    if (!arguments || !is_single((*arguments)[1], "py/b64")) return std::nullopt;
    if (!PyUnicode_Check(single((*arguments)[1], "py/b64").ptr())) return std::nullopt;
    py::object dtype = (*arguments)[0];
    if (std::optional<size_t> shared = referred(dtype, Role::Dtype)) return numbered_[*shared].code;
    return dtype_code(dtype);
  }

  static std::optional<NumpyCode> dtype_code(py::handle dtype) {
    if (!is_single(dtype, "py/reduce")) return std::nullopt;
    py::object dtype_reduce = single(dtype, "py/reduce");
    if (!is_list(dtype_reduce, 3) || !names(dtype_reduce[py::int_(0)], "py/type", "numpy.dtype")) return std::nullopt;
    std::optional<py::list> made_of = tuple_items(dtype_reduce[py::int_(1)], 3);
    std::optional<py::list> state = tuple_items(dtype_reduce[py::int_(2)], 8);
    if (!made_of || !state || !PyUnicode_Check((*made_of)[0].ptr()) || (*made_of)[1].ptr() != Py_False ||
        (*made_of)[2].ptr() != Py_True)
      return std::nullopt;
    const py::list& s = *state;
    auto is_int = [](py::handle value, long long expected) { return small_int(value) == expected; };
    const bool plain_state = is_int(s[0], 3) &&
                             (is_text(s[1], "<") || is_text(s[1], ">") || is_text(s[1], "|") || is_text(s[1], "=")) &&
                             s[2].is_none() && s[3].is_none() && s[4].is_none() && is_int(s[5], -1) &&
                             is_int(s[6], -1) && is_int(s[7], 0);
    if (!plain_state) return std::nullopt;
    for (const NumpyCode& code : kNumpyCodes)
      if (is_text((*made_of)[0], code.code)) return code;
    return std::nullopt;
  }

  py::object numpy_value(py::handle node, const NumpyCode& code) {
    auto arguments = *tuple_items(single(node, "py/reduce")[py::int_(1)], 2);
    py::bytes bytes = payload(single(arguments[1], "py/b64"), code.size, "a numpy scalar");
    const size_t index = number(py::object());
    // The dtype is numbered after the scalar, as jsonpickle numbers it, unless
    // it is one met before.
    std::optional<size_t> dtype_index = referred(arguments[0], Role::Dtype);
    if (!dtype_index) dtype_index = number(py::object(), Role::Dtype, code);
    if (!building_) return py::object();
    py::object dtype = built_[*dtype_index];
    if (!dtype) {
      auto dtype_state = *tuple_items(single(arguments[0], "py/reduce")[py::int_(2)], 8);
      dtype = lookup("numpy", "dtype")(py::str(dtype_state[1]) + py::str(std::string(code.code)));
      built_[*dtype_index] = dtype;
    }
    py::object built = lookup("numpy", "frombuffer")(bytes, dtype)[py::int_(0)];
    built_[index] = built;
    return built;
  }

  bool building_;
  std::vector<Numbered> numbered_;  // one entry per numbered value
  std::vector<py::object> built_;  // while building: the numbered values
  std::vector<std::string> path_;
};

}  // namespace

py::object read_saved_json(py::handle text) {
  py::object document = lookup("json", "loads")(text);
  Reader(false).value(document);
  return Reader(true).value(document);
}

}  // namespace qv
