// quorvel.mod.stock.portfolio: the run's book over all of its accounts.
//
// Portfolio joins the accounts by account-type name, routes orders to the
// account that trades the instrument, snapshots the unit net value at the
// start of each trading day, sums values over the accounts when read, and
// saves and restores the whole book as jsonpickle bytes. MixedPositions shows
// every account's positions as one sorted mapping without copying them.
#include <pybind11/pybind11.h>

#include "portfolio_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

QV_MODULE(portfolio, m) {
  m.attr(qv::name<"six">()) = py::module_::import("six");
  m.attr(qv::name<"jsonpickle">()) = py::module_::import("jsonpickle");
  portfolio::Imports imports;
  imports.module = m;
  qv::import_from(m, "tvquant.environment", "Environment");
  imports.days_cnt = qv::import_from(m, "tvquant.const", "DAYS_CNT");
  imports.default_account_type = qv::import_from(m, "tvquant.const", "DEFAULT_ACCOUNT_TYPE");
  qv::import_from(m, "tvquant.utils", "merge_dicts");
  imports.event = qv::import_from(m, "tvquant.events", "EVENT");
  qv::import_from(m, "tvquant.model.positions", "Positions");

  qv::ClassBuilder book(m, "Portfolio", py::module_::import("builtins").attr(qv::name<"object">()));
  portfolio::add_book(book, imports);
  portfolio::add_valuation(book, imports);
  book.finish();

  qv::ClassBuilder view(m, "MixedPositions", py::module_::import("builtins").attr(qv::name<"dict">()));
  portfolio::add_mixed_positions(view, imports);
  view.finish();
}
