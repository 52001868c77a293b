/*
 * Builds the dict that maps each data kind to its config: a "fields" list, an "index" key only
 * where the index field is not "trade_date", and, for kinds of named columns, a "dtype" list of
 * (name, type) pairs. The manager's __new__ reads this dict and looks the index up in fields with
 * list.index, so every index given here must be one of that kind's fields. Kinds added without a
 * "dtype" key are read as None there, which marks them single-array tables.
 */
#include "tvbcolz_kinds.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace tvbcolz {
namespace {

using Names = std::vector<std::string>;

// Appends the parts in the order given, keeping duplicates; an empty part adds nothing.
Names concat(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Seventeen names; daily_fund takes all but the last, so "is_st" must stay at the end.
const Names kDaily = {"trade_date", "open",     "high",          "low",      "close",     "volume",
                      "is_paused",  "high_limit", "low_limit",   "quote_rate", "turnover_rate", "amp_rate",
                      "factor",     "avg_price", "prev_close",   "turnover", "is_st"};
// Shared by daily_repo and minute_repo; each still gets its own Python list from as_list.
const Names kRepo = {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close",
                     "turnover"};
const Names kForex = {"trade_date", "open", "high", "low", "close"};

// Book levels are stored in blocks of five: b1-b5, a1-a5, then b6-b10, a6-a10.
Names book_levels(const char* side, int first, int last) {
  Names names;
  // Each level adds a price name and then a volume name, so ("b", 1, 2) gives b1_p, b1_v, b2_p,
  // b2_v.
  for (int level = first; level <= last; ++level) {
    names.push_back(side + std::to_string(level) + "_p");
    names.push_back(side + std::to_string(level) + "_v");
  }
  return names;
}

// 9 leading names, four blocks of 10 book names and 4 totals make 53 fields, in the stored block
// order.
Names tick_fields() {
  return concat({{"trade_date", "prev_close", "open", "high", "low", "current", "volume", "amount", "cjcs"},
                 book_levels("b", 1, 5), book_levels("a", 1, 5), book_levels("b", 6, 10), book_levels("a", 6, 10),
                 {"total_bid", "average_bid", "total_ask", "average_ask"}});
}

// A new list on each call, so no two kinds share one list object.
py::list as_list(const Names& names) {
  py::list list;
  for (const std::string& name : names) list.append(name);
  return list;
}

void add(py::dict& table, const char* kind, const Names& fields, const char* index = nullptr) {
  py::dict config;
  config["fields"] = as_list(fields);
  // With no index the key is left out, and the manager falls back to "trade_date".
  if (index) config["index"] = index;
  table[kind] = config;
}

// A kind of named columns: "date" as a float, then the other fields typed `text_type`,
// `second_name` naming the second column when it differs from the field.
void add_named(py::dict& table, const char* kind, const Names& fields, const char* text_type,
               const char* second_name = nullptr) {
  py::list dtype;
  // The first dtype entry is always ("date", "float") and fields[0] is never read, so every named
  // kind must start with "date".
  dtype.append(py::make_tuple("date", "float"));
  for (size_t i = 1; i < fields.size(); ++i)
    dtype.append(py::make_tuple(i == 1 && second_name ? std::string(second_name) : fields[i], text_type));
  py::dict config;
  config["fields"] = as_list(fields);
  config["index"] = "date";
  config["dtype"] = dtype;
  table[kind] = config;
}

}  // namespace

// Every kind name is used once, so no add overwrites an earlier entry.
py::dict kind_table() {
  py::dict t;
  add(t, "daily", kDaily);
  add(t, "minute", {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor",
                    "is_paused"});
  // kDaily without its last entry: 16 fields, no "is_st".
  add(t, "daily_fund", Names(kDaily.begin(), kDaily.end() - 1));
  add(t, "daily_futures",
      {"trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover", "change",
       "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
       "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
       "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"});
  add(t, "minute_futures", {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                            "in_size", "deal_cnt", "open_interest"});
  add(t, "daily_repo", kRepo);
  add(t, "minute_repo", kRepo);
  // Its first field is "date", so the index must be named, or list.index would find no
  // "trade_date".
  add(t, "daily_option",
      {"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
       "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"},
      "date");
  add(t, "minute_option", {"trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate",
                           "quote", "volume", "volume_num", "turnover"});
  add(t, "daily_metal", {"trade_date", "open", "high", "low", "close", "weighted_avg_price", "volume", "turnover",
                         "change", "change_rate"});
  add(t, "minute_metal", {"trade_date", "open", "high", "low", "close", "volume", "turnover"});
  add(t, "daily_forex", kForex);
  add(t, "minute_forex", kForex);
  add(t, "fund_net_value", {"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
                            "seven_day_annual_rate_return", "size"}, "date");
  add(t, "fund_ota_fee", {"date", "fee_type_code", "fee_mode_code", "exchange_code", "fee_order", "value_downlimit",
                          "value_uplimit", "holding_down_limit", "holding_up_limit", "fee_rate", "fee_per"}, "date");
  add(t, "fund_ota_quota", {"date", "quota_obj", "quota_type", "sale_organ", "first_low_amount", "append_low_amount",
                            "include_fee", "first_low_share", "is_latest", "append_low_share", "high_amount",
                            "high_share", "exchange"}, "date");
  add(t, "fund_ota_status", {"date", "trade_type", "status_type", "charge_mode", "money"}, "date");
  // numpy "<U70000" holds up to 70000 characters at 4 bytes each, so one row of this column takes
  // 280000 bytes.
  add_named(t, "index_stocks", {"date", "stock_symbols"}, "<U70000");
  add_named(t, "symbol_industry",
            {"date", "industryid1", "industryid2", "industryid3", "s_industryid1", "s_industryid2", "s_industryid3",
             "c_industryid", "c_industryid2", "ci_industryid1", "ci_industryid2", "ci_industryid3", "gi_industryid1",
             "gi_industryid2", "gi_industryid3", "gi_industryid4"},
            "<U21");
  add_named(t, "concept_stocks", {"date", "stock_symbols"}, "<U20000");
  add_named(t, "industry_stocks", {"date", "stock_symbols"}, "<U6000");
  // The stored second column keeps its older name in the types.
  add_named(t, "index_weight", {"date", "symbol_weight"}, "<U65000", "stock_symbols");
  add(t, "mtss", {"date", "fin_value", "fin_buy_value", "fin_refund_value", "sec_value", "sec_sell_value",
                  "sec_refund_value", "fin_sec_value", "fin_margin", "cost"}, "date");
  add(t, "money_flow", {"date", "act_buy_xl", "pas_buy_xl", "act_buy_l", "pas_buy_l", "act_buy_m", "pas_buy_m",
                        "act_sell_xl", "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m", "pas_sell_m", "buy_l",
                        "sell_l", "dde_l", "net_flow_rate", "l_net_value"}, "date");
  add(t, "tick", tick_fields());
  return t;
}

}  // namespace tvbcolz
