// Probes of the helpers for files, saved states, records and argument binding.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/arguments_rest.hpp"
#include "qv/atomic_file.hpp"
#include "qv/bar_record.hpp"
#include "qv/closing_file.hpp"
#include "qv/declared_function.hpp"
#include "qv/field_arithmetic.hpp"
#include "qv/numpy_sum.hpp"
#include "qv/parameters.hpp"
#include "qv/private_file.hpp"
#include "qv/records.hpp"
#include "qv/state_checks.hpp"

namespace py = pybind11;

namespace {

// Looks up `name` by exact, case-sensitive comparison against each entry of the table in turn, so
// "Id" matches only Id and never IdCollection; a name not in the table raises ValueError with the
// name in its message.
qv::Kind kind_named(const std::string& name) {
  static const std::pair<const char*, qv::Kind> kinds[] = {
      {"Number", qv::Kind::Number}, {"Text", qv::Kind::Text}, {"OptionalText", qv::Kind::OptionalText},
      {"Id", qv::Kind::Id}, {"IdCollection", qv::Kind::IdCollection}, {"Time", qv::Kind::Time},
      {"Flag", qv::Kind::Flag}, {"Mapping", qv::Kind::Mapping}, {"LotList", qv::Kind::LotList},
      {"TradeHistory", qv::Kind::TradeHistory}};
  for (const auto& [text, kind] : kinds)
    if (name == text) return kind;
  qv::raise(PyExc_ValueError, "no kind " + name);
}

// One record class slot for the whole module: adopt_record_class stores into it and new_record
// hands it to qv::new_record on every call.
qv::OwnClass own_record;

// `def pair(a, b=2): return (a, b)`, bound as the host binds it.
py::object pair(py::object a, py::object b) { return py::make_tuple(a, b); }

// A body that binds its own arguments and answers what it was given.
py::object given(py::args args, py::kwargs kwargs) { return py::make_tuple(args, kwargs); }

}  // namespace

void add_file_probes(py::module_& m) {
  m.def("replace_file", [](const std::string& path, py::bytes content) {
    // The bytes are copied into a std::string with their length, so embedded zero bytes reach the
    // file as written.
    qv::replace_file(path, std::string(content));
  }, py::arg("path"), py::arg("content"));
  m.def("replace_private_file", [](const std::string& path, py::bytes content) {
    qv::replace_private_file(path, std::string(content));
  }, py::arg("path"), py::arg("content"));
  m.def("flush_file", [](const std::string& path) { qv::flush_file(path); }, py::arg("path"));
  m.def("flush_tree", [](const std::string& folder) { qv::flush_tree(folder); }, py::arg("folder"));
  m.def("restrict_to_owner", [](const std::string& folder) { qv::restrict_to_owner(folder); }, py::arg("folder"));
  // Returned as bytes, so the test sees the encoded path rather than a decoded str.
  m.def("fs_encoded", [](py::object path) { return py::bytes(qv::fs_encoded(path)); }, py::arg("path"));
  // `with file: return use(file)`.
  m.def("closing_file", [](py::object file, py::object use) {
    return qv::closing_file(file, [&](py::handle opened) { return use(opened); });
  }, py::arg("file"), py::arg("use"));

  m.def("is_of_kind", [](py::object value, const std::string& kind) { return qv::is_of_kind(value, kind_named(kind)); },
        py::arg("value"), py::arg("kind"));
  m.def("read_checked", [](py::object state, const std::string& key, const std::string& kind) {
    // `key.c_str()` points into this call's own string and stays valid only while read_checked
    // runs.
    return qv::read_checked(state, key.c_str(), kind_named(kind));
  }, py::arg("state"), py::arg("key"), py::arg("kind"));
  // The value, or None when the key is absent.
  m.def("read_checked_if_present", [](py::object state, const std::string& key, const std::string& kind) -> py::object {
    std::optional<py::object> value = qv::read_checked_if_present(state, key.c_str(), kind_named(kind));
    // An empty optional becomes None for the caller.
    return value ? *value : py::none();
  }, py::arg("state"), py::arg("key"), py::arg("kind"));

  m.def("enum_name", [](py::object member) { return qv::enum_name(member); }, py::arg("member"));
  m.def("enum_member", [](py::object cls, py::object name) { return qv::enum_member(cls, name); }, py::arg("cls"),
        py::arg("name"));
  // {"price": obj.price, "qty": obj.quantity}, read in that order.
  m.def("price_and_quantity", [](py::object obj) {
    // Each pair is (dictionary key, attribute name), so the "qty" entry is read from
    // `obj.quantity`.
    return qv::attribute_dict(obj, {{"price", "price"}, {"qty", "quantity"}});
  }, py::arg("obj"));
  // The record class whose own creations skip `__init__`.
  m.def("adopt_record_class", [](py::object cls) { own_record.adopt(cls); }, py::arg("cls"));
  m.def("new_record", [](py::object cls) {
    // The callback sets `made_directly` to True on the object it is handed, so a test can tell
    // which objects went through it.
    return qv::new_record(cls, own_record, [](py::handle made) { qv::set<"made_directly">(made, py::bool_(true)); });
  }, py::arg("cls"));

  m.def("getitem_or_null", [](py::object record, py::object key) -> py::object {
    py::object found = qv::getitem_or_null(record, key);
    // A null result becomes the text "<missing>"; any object found, None included, is returned as
    // it is.
    return found ? found : py::str("<missing>");
  }, py::arg("record"), py::arg("key"));
  m.def("record_time", [](py::object value) { return qv::record_time(value); }, py::arg("value"));

  // Passes the vector's data pointer and element count; an empty list gives a count of zero.
  m.def("numpy_sum", [](const std::vector<double>& values) { return qv::numpy_sum(values.data(), values.size()); },
        py::arg("values"));

  // Binds `def order(self, symbol, amount, price=None, **params)` and answers
  // (values, params); the other form refuses unknown keywords.
  m.def("bind_order", [](py::args args, py::kwargs kwargs) {
    py::dict rest;
    // `price` defaults to None and keywords outside the four names land in `rest`; for example
    // bind_order(s, "X", 5, tif="day") answers ([s, "X", 5, None], {"tif": "day"}).
    std::vector<py::object> values =
        qv::bind_arguments("order", {{"self"}, {"symbol"}, {"amount"}, {"price", py::none()}}, args, kwargs, rest);
    return py::make_tuple(py::cast(values), rest);
  });
  // Registers `pair` with the shown signature (a, b=2), so pair(1) gives (1, 2) and pair(1, b=5)
  // gives (1, 5).
  qv::def_function(m, "pair", &pair, {{"a"}, {"b", py::int_(2)}});
  // The parameter list, with `fields` keyword-only defaulting to None and `params` taking extra
  // keywords, is what the function shows, while `given` itself just answers the positional tuple
  // and keyword dict it received.
  m.attr("declared") = qv::declared_function(
      &given, m, "declared",
      {{"self"}, {"freq"}, {"fields", qv::ShownParameter::Kind::keyword_only, py::none()},
       {"params", qv::ShownParameter::Kind::var_keyword}});

  // obj._cash += amount and obj._cash -= amount.
  m.def("add_to_cash", [](py::object obj, py::object amount) { qv::add_to<"_cash">(obj, amount); }, py::arg("obj"),
        py::arg("amount"));
  m.def("subtract_from_cash", [](py::object obj, py::object amount) { qv::subtract_from<"_cash">(obj, amount); },
        py::arg("obj"), py::arg("amount"));

  m.def("bind_plain", [](py::args args, py::kwargs kwargs) {
    // With no dictionary for the rest, bind_plain(1) answers [1, 2] and bind_plain(1, 3) answers
    // [1, 3].
    return py::cast(qv::bind_arguments("plain", {{"a"}, {"b", py::int_(2)}}, args, kwargs));
  });
}
