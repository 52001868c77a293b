// Portfolio: values summed over the accounts, unit net value and returns, the
// accounts by type and the positions view. Everything is computed when read,
// from the accounts' values at that moment.
#include <pybind11/pybind11.h>

#include <string>

#include "portfolio_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace portfolio {
namespace {

// Every total, view and per-type lookup below reads this mapping at the moment of the call, so
// accounts added or replaced later are counted from then on.
py::object accounts_of(const py::object& self) { return qv::get<"_accounts">(self); }

// One member summed over the accounts in their order, starting from the integer 0.
py::object sum_over_accounts(const py::object& self, const char* member) {
  // Starting from the integer 0 makes an empty book total 0; with float account values the sum
  // becomes a float after the first addition.
  py::object total = py::int_(0);
  // Each account's member is read fresh; an account lacking it makes the attribute read raise,
  // which stops the whole sum.
  for (py::handle account : accounts_of(self).attr(qv::name<"values">())()) total = total + get(account, member);
  return total;
}

// As sum_over_accounts, an account without the member adding 0.
py::object sum_over_accounts_or_zero(const py::object& self, const char* member) {
  py::object total = py::int_(0);
  // One zero object serves as the default for every account that lacks the member.
  py::int_ zero(0);
  for (py::handle account : accounts_of(self).attr(qv::name<"values">())()) total = total + qv::getattr_or(account, member, zero);
  return total;
}

// For example, a total value of 1,050,000 over 1,000,000 units gives 1.05.
py::object unit_net_value(py::object self) { return qv::get<"total_value">(self) / qv::get<"_units">(self); }

py::object daily_returns(py::object self) {
  py::object snapshot = qv::get<"_static_unit_net_value">(self);
  // A zero base answers 0 instead of dividing by it.
  if (qv::equals(snapshot, py::int_(0))) return py::int_(0);
  // For example, 1.05 against a base of 1.02 gives about 0.0294.
  return qv::get<"unit_net_value">(self) / snapshot - py::int_(1);
}

// unit net value ** (DAYS_A_YEAR / n) - 1, n counting the calendar days of the
// run with the start date as day one. A negative unit net value has no real
// annualised figure: NaN, never a complex number.
py::object annualized_returns(py::object self, const Imports& imports) {
  // Only the calendar date matters here, so the time of day inside the trading day does not change
  // n.
  py::object trading_date = qv::environment().attr(qv::name<"trading_dt">()).attr(qv::name<"date">())();
  py::object unit_value = qv::get<"unit_net_value">(self);
  py::object days = get(trading_date - qv::get<"start_date">(self), "days");
  // If the trading date is 9 days after the start, days is 9 and n is 10.0, because the start day
  // counts as day one.
  py::object n = qv::checked(PyNumber_Float((days + py::int_(1)).ptr()));
  py::object exponent = get(imports.days_cnt, "DAYS_A_YEAR") / n;
  // The exponent is already computed; this check comes before the power, because a negative float
  // raised to a fractional power gives a complex number in the host.
  if (unit_value < py::int_(0)) return qv::nan();
  // Passing None as the third argument makes this plain pow with no modulus. For example, 1.1
  // raised to an exponent of 2 is 1.21, which gives returns of 0.21.
  py::object grown = qv::checked(PyNumber_Power(unit_value.ptr(), exponent.ptr(), Py_None));
  return grown - py::int_(1);
}

py::object account_of_type(const py::object& self, const py::object& account_types, const char* member) {
  // Looks the account up under the type member's name; if no account of that type exists, get
  // answers None instead of raising.
  return accounts_of(self).attr(qv::name<"get">())(account_types.attr(member).attr(qv::name<"name">()));
}

py::object positions(py::object self, const Imports& imports) {
  // The view is built on first read only. Later reads, and copies made by copy, get this same
  // object.
  if (qv::get<"_mixed_positions">(self).is_none())
    qv::set<"_mixed_positions">(self, imports.module.attr(qv::name<"MixedPositions">())(accounts_of(self)));
  return qv::get<"_mixed_positions">(self);
}

std::string doc(const char* text) { return qv::framed_doc(text); }

}  // namespace

void add_valuation(qv::ClassBuilder& cls, const Imports& imports) {
  // The account-type constant is captured once, when the class is assembled, and shared by the
  // three typed-account properties.
  py::object account_types = imports.default_account_type;
  // starting_cash and starting_value both report units, which matches total_returns measuring the
  // unit net value against 1.
  cls.def_property("accounts", &accounts_of, doc("[dict] 账户字典").c_str())
      .def_property("start_date", [](py::object self) { return qv::get<"_start_date">(self); },
                    doc("[datetime.datetime] 策略投资组合的开始日期").c_str())
      .def_property("units", [](py::object self) { return qv::get<"_units">(self); }, doc("[float] 份额").c_str())
      .def_field_property("static_unit_net_value", "_static_unit_net_value")
      .def_property("starting_cash", [](py::object self) { return qv::get<"units">(self); })
      .def_property("starting_value", [](py::object self) { return qv::get<"units">(self); })
      .def_property("portfolio_value", [](py::object self) { return qv::get<"total_value">(self); })
      .def_property("available_cash", [](py::object self) { return qv::get<"cash">(self); })
      .def_property("returns", [](py::object self) { return qv::get<"total_returns">(self); })
      .def_property("datetime", [](py::object) -> py::object { return qv::environment().attr(qv::name<"calendar_dt">()); })
      .def_property("total_value", [](py::object self) { return sum_over_accounts(self, "total_value"); },
                    doc("[float]总权益").c_str())
      .def_property("cash", [](py::object self) { return sum_over_accounts(self, "cash"); },
                    doc("[float] 可用资金").c_str())
      .def_property("frozen_cash", [](py::object self) { return sum_over_accounts(self, "frozen_cash"); })
      .def_property("market_value", [](py::object self) { return sum_over_accounts(self, "market_value"); },
                    doc("[float] 市值").c_str())
      .def_property("transaction_cost", [](py::object self) { return sum_over_accounts(self, "transaction_cost"); })
      .def_property("dividend_receivable",
                    [](py::object self) { return sum_over_accounts_or_zero(self, "dividend_receivable"); })
      .def_property("equity_account",
                    [account_types](py::object self) { return account_of_type(self, account_types, "STOCK"); },
                    doc("[EquityAccount] 股票账户").c_str())
      .def_property("future_account",
                    [account_types](py::object self) { return account_of_type(self, account_types, "FUTURE"); },
                    doc("[FutureAccount] 期货账户").c_str())
      .def_property("option_account",
                    [account_types](py::object self) { return account_of_type(self, account_types, "OPTION"); },
                    doc("[OptionAccount] 期权账户").c_str())
      .def_property("unit_net_value", &unit_net_value, doc("[float] 实时净值").c_str())
      .def_property("total_returns", [](py::object self) { return qv::get<"unit_net_value">(self) - py::int_(1); },
                    doc("[float] 累计收益率").c_str())
      .def_property("pnl",
                    [](py::object self) { return (qv::get<"unit_net_value">(self) - py::int_(1)) * qv::get<"units">(self); })
      .def_property("daily_pnl",
                    [](py::object self) {
                      // This is today's gain against the start-of-day base. For example, a total
                      // of 1,050,000 minus a base of 1.02 times 1,000,000 units gives 30,000.
                      return qv::get<"total_value">(self) - qv::get<"_static_unit_net_value">(self) * qv::get<"units">(self);
                    },
                    doc("[float] 当日盈亏").c_str())
      .def_property("daily_returns", &daily_returns, doc("[float] 当前最新一天的日收益").c_str())
      .def_property("annualized_returns", [imports](py::object self) { return annualized_returns(self, imports); },
                    doc("[float] 累计年化收益率").c_str())
      .def_property("positions", [imports](py::object self) { return positions(self, imports); },
                    doc("[dict] 持仓").c_str());
}

}  // namespace portfolio
