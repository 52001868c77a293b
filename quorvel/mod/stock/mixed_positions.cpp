// MixedPositions: every account's positions as one mapping by code.
//
// The view derives from dict but never stores an entry: each lookup falls
// through to __missing__, and every other operation reads the accounts'
// positions containers at the moment it runs, so the view always agrees with
// them and sees accounts added to the shared accounts dictionary later.
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <utility>

#include "portfolio_parts.hpp"
#include "qv/python.hpp"

namespace portfolio {
namespace {

// A one-pass iterator whose items are taken on its first step, as a generator
// takes them: what changes between the call and that step is seen, what
// changes afterwards is not.
struct SnapshotIterator {
  std::function<py::list()> take;
  std::optional<py::list> items;
  size_t next = 0;
};

py::object snapshot_iterator(std::function<py::list()> take) {
  static bool registered = false;
  if (!registered) {
    // A private scope: the type is reached only through its instances.
    static auto* scope = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("quorvel._iterators")));
    py::class_<SnapshotIterator>(*scope, "snapshot_iterator", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](SnapshotIterator& it) -> py::object {
          if (!it.items) {
            it.items = py::list();  // a failed first step ends the iteration, as in a generator
            it.items = it.take();
          }
          if (it.next >= it.items->size()) throw py::stop_iteration();
          return (*it.items)[it.next++];
        });
    registered = true;
  }
  return py::cast(SnapshotIterator{std::move(take), std::nullopt, 0});
}

py::object accounts_of(const py::object& self) { return get(self, "_accounts"); }

// Every account's codes, account by account in the containers' order, then
// sorted: a code held in two accounts is listed twice.
py::list sorted_codes(const py::object& self) {
  py::list codes;
  for (py::handle account : accounts_of(self).attr("values")())
    for (py::handle code : get(account, "positions").attr("keys")()) codes.append(code);
  codes.attr("sort")();
  return codes;
}

void init(py::object self, py::object accounts) {
  qv::lookup("builtins", "dict").attr("__init__")(self);
  self.attr("_accounts") = accounts;
}

// The position of `key` in the account of its account type, asked afresh on
// every lookup; None when the portfolio has no account of that type.
py::object missing(py::object self, py::object key) {
  py::object account_type = qv::environment().attr("get_account_type")(key);
  py::object accounts = accounts_of(self);
  for (py::handle name : accounts) {
    if (qv::equals(name, account_type))
      return get(accounts[name], "positions")[key];
  }
  return py::none();
}

py::int_ length(py::object self) {
  size_t total = 0;
  for (py::handle account : accounts_of(self).attr("values")()) total += py::len(get(account, "positions"));
  return py::int_(total);
}

// (code, position) pairs merged over the accounts by the module's merge_dicts,
// so a code held in two accounts comes once.
py::list merged_items(const py::object& self, const py::module_& module) {
  py::list views;
  for (py::handle account : accounts_of(self).attr("values")()) views.append(get(account, "positions").attr("items")());
  py::object merged = module.attr("merge_dicts")(*views);
  py::list codes(merged.attr("keys")());
  codes.attr("sort")();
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
           [](py::object self, py::object item) { return get(self, "keys")().contains(item); },
           py::arg("self"), py::arg("item"))
      .def("items",
           [module](py::object self) {
             return snapshot_iterator([self, module] { return merged_items(self, module); });
           },
           py::arg("self"))
      .def("__repr__", [](py::object self) { return py::repr(sorted_codes(self)); }, py::arg("self"));
}

}  // namespace portfolio
