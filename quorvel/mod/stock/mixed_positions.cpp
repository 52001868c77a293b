// MixedPositions: every account's positions as one mapping by code.
//
// The view derives from dict but never stores an entry: each lookup falls
// through to __missing__, and every other operation reads the accounts'
// positions containers at the moment it runs, so the view always agrees with
// them and sees accounts added to the shared accounts dictionary later.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "portfolio_parts.hpp"
#include "qv/lazy_iterator.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace portfolio {
namespace {

// A one-pass iterator whose items are taken on its first step, as a generator
// takes them: what changes between the call and that step is seen, what
// changes afterwards is not.
py::object snapshot_iterator(std::function<py::list()> take) {
  struct Snapshot {
    std::function<py::list()> take;
    std::optional<py::list> items;
    size_t next = 0;
  };
  auto snapshot = std::make_shared<Snapshot>(Snapshot{std::move(take), std::nullopt, 0});
  return qv::make_lazy_iterator([snapshot]() -> py::object {
    if (!snapshot->items) snapshot->items = snapshot->take();
    if (snapshot->next >= snapshot->items->size()) return py::object();
    return (*snapshot->items)[snapshot->next++];
  });
}

py::object accounts_of(const py::object& self) { return qv::get<"_accounts">(self); }

// Every account's codes, account by account in the containers' order, then
// sorted: a code held in two accounts is listed twice.
py::list sorted_codes(const py::object& self) {
  py::list codes;
  for (py::handle account : accounts_of(self).attr(qv::name<"values">())())
    for (py::handle code : qv::get<"positions">(account).attr(qv::name<"keys">())()) codes.append(code);
  qv::call_method<"sort">(codes);
  return codes;
}

void init(py::object self, py::object accounts) {
  qv::lookup("builtins", "dict").attr(qv::name<"__init__">())(self);
  qv::set<"_accounts">(self, accounts);
}

// The position of `key` in the account of its account type, asked afresh on
// every lookup; None when the portfolio has no account of that type.
py::object missing(py::object self, py::object key) {
  py::object account_type = qv::environment().attr(qv::name<"get_account_type">())(key);
  py::object accounts = accounts_of(self);
  for (py::handle name : accounts) {
    if (qv::equals(name, account_type))
      return get(accounts[name], "positions")[key];
  }
  return py::none();
}

py::int_ length(py::object self) {
  size_t total = 0;
  for (py::handle account : accounts_of(self).attr(qv::name<"values">())()) total += py::len(qv::get<"positions">(account));
  return py::int_(total);
}

// (code, position) pairs merged over the accounts by the module's merge_dicts,
// so a code held in two accounts comes once.
py::list merged_items(const py::object& self, const py::module_& module) {
  py::list views;
  for (py::handle account : accounts_of(self).attr(qv::name<"values">())()) views.append(qv::get<"positions">(account).attr(qv::name<"items">())());
  py::object merged = module.attr(qv::name<"merge_dicts">())(*views);
  py::list codes(qv::call_method<"keys">(merged));
  qv::call_method<"sort">(codes);
  py::list pairs;
  for (py::handle code : codes) pairs.append(py::make_tuple(code, merged[code]));
  return pairs;
}

}  // namespace

void add_mixed_positions(qv::ClassBuilder& cls, const Imports& imports) {
  py::module_ module = imports.module;
  cls.def("__init__", &init, py::arg("self"), py::arg("accounts"))
      .def("__missing__", &missing, py::arg("self"), py::arg("key"))
      .def("keys", [](py::object self) { return sorted_codes(self); }, py::arg("self"))
      .def("__iter__", [](py::object self) { return snapshot_iterator([self] { return sorted_codes(self); }); },
           py::arg("self"))
      .def("__len__", &length, py::arg("self"))
      .def("__contains__",
           [](py::object self, py::object item) { return qv::call_method<"keys">(self).contains(item); },
           py::arg("self"), py::arg("item"))
      .def("items",
           [module](py::object self) {
             return snapshot_iterator([self, module] { return merged_items(self, module); });
           },
           py::arg("self"))
      .def("__repr__", [](py::object self) { return py::repr(sorted_codes(self)); }, py::arg("self"));
}

}  // namespace portfolio
