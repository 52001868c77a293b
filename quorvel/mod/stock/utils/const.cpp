// quorvel.mod.stock.utils.const: the column lists of each data kind and the
// package's position effects.
//
// Every list is its own object, built from its own literals, even where two
// lists hold the same names: callers may change one without touching another.
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

// Builds a new Python list of str objects in the given order; an empty initializer gives an empty
// list, and repeated names are kept as they stand.
py::list text_list(std::initializer_list<const char*> names) {
  py::list out;
  for (const char* name : names) out.append(py::str(name));
  return out;
}

}  // namespace

QV_MODULE(const, m) {
  // Taken first: without the engine's enumeration base nothing here exists.
  py::object custom_enum = qv::lookup("tvquant.const", "CustomEnum");
  // The base is also published as a module attribute under the same name, so importers of this
  // module reach it here.
  m.attr(qv::name<"CustomEnum">()) = custom_enum;

  // A new empty list: appending to it changes only this attribute.
  m.attr(qv::name<"FUTURES_INDEX_SYMBOL">()) = py::list();
  // These are 31 names: after the current buy_margin and sell_margin come d1 to d3 pairs, buy
  // before sell.
  m.attr(qv::name<"FUTURES_DAILY_FIELDS">()) = text_list(
      {"trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
       "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
       "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
       "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"});
  // Minute futures rows keep open_interest but add out_size, in_size and deal_cnt, which the daily
  // list lacks.
  m.attr(qv::name<"FUTURES_MINUTE_FIELDS">()) = text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                               "out_size", "in_size", "deal_cnt", "open_interest"});
  // Holds the same names in the same order as FUND_DAILY_FIELDS plus is_st at the end: 17 names
  // against 16.
  m.attr(qv::name<"STOCK_DAILY_FIELDS">()) = text_list({"trade_date", "open", "high", "low", "close", "volume", "is_paused",
                                            "high_limit", "low_limit", "quote_rate", "turnover_rate", "amp_rate",
                                            "factor", "avg_price", "prev_close", "turnover", "is_st"});
  // These are the same ten names in the same order as FUND_MINUTE_FIELDS.
  m.attr(qv::name<"STOCK_MINUTE_FIELDS">()) = text_list(
      {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"});
  // Tick lists carry a single latest price in place of open, high, low and close; this one matches
  // FUND_TICK_FIELDS.
  m.attr(qv::name<"STOCK_TICK_FIELDS">()) =
      text_list({"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
                 "low_limit", "is_paused", "factor", "turnover_rate"});
  m.attr(qv::name<"FUND_DAILY_FIELDS">()) = text_list({"trade_date", "open", "high", "low", "close", "volume", "is_paused",
                                           "high_limit", "low_limit", "quote_rate", "turnover_rate", "amp_rate",
                                           "factor", "avg_price", "prev_close", "turnover"});
  m.attr(qv::name<"FUND_MINUTE_FIELDS">()) = text_list(
      {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"});
  m.attr(qv::name<"FUND_TICK_FIELDS">()) =
      text_list({"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate", "prev_close", "high_limit",
                 "low_limit", "is_paused", "factor", "turnover_rate"});
  // IC and IH stand twice: consumers iterate the list as well as test membership.
  m.attr(qv::name<"CLOSE_TODAY_CODE">()) = text_list({"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"});
  // The daily and minute repo lists hold identical names.
  m.attr(qv::name<"REPO_DAILY_FIELDS">()) = text_list(
      {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"});
  m.attr(qv::name<"REPO_MINUTE_FIELDS">()) = text_list(
      {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"});
  // This is the only list here whose first name is date rather than trade_date, so a lookup by
  // trade_date finds nothing in it.
  m.attr(qv::name<"OPTION_DAILY_FIELDS">()) =
      text_list({"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
                 "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"});
  // Option minutes add quote and volume_num beside volume.
  m.attr(qv::name<"OPTION_MINUTE_FIELDS">()) =
      text_list({"trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote",
                 "volume", "volume_num", "turnover"});

  // POSITION_EFFECT subclasses the looked-up CustomEnum.
  qv::ClassBuilder position_effect(m, "POSITION_EFFECT", custom_enum);
  // Each member's value is the text of its own name, so OPEN holds "OPEN".
  for (const char* member : {"OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"})
    position_effect.attr(member, py::str(member));
  position_effect.finish();
}
