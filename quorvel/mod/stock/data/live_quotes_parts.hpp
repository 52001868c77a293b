// Shared pieces of quorvel.mod.stock.data.live_quotes: the module's globals,
// the time codes, and the row loop every quote kind runs over its answer.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "qv/module_globals.hpp"

namespace live_quotes {
namespace py = pybind11;

inline const char* const kModule = "quorvel.mod.stock.data.live_quotes";

// The module's namespace: `tv_api`, `system_log`, `pd`, `ET`, `time`, `sys`,
// `json` and the field tables are read from it at each call, as a Python
// module's functions read their globals.
extern qv::ModuleGlobals globals;

// `_convert_dt(date_obj, binary=0)`.
py::object convert_dt(py::object date_obj, py::object binary);
// `trans_talvo_code(instrument, with_market=False)`.
py::object trans_talvo_code(py::object instrument, py::object with_market);

// The field name of an item id: names[ids.index(id)], the look-up error
// (ValueError) reaching the caller.
py::object field_name(py::handle names, py::handle ids, py::handle id);

// float(value), or None when the host refuses it (None included).
py::object to_float_or_none(py::handle value);

// pd.DataFrame(rows): no rows give a frame without columns.
py::object frame(py::handle rows);

// How an XML answer's item "1" is read.
enum class TimeForm { Decimal, Text, DateOrDecimal };

// An XML answer as the quote services send it, reduced to what is read:
// root / first DataResult / CodeIndex (Code) / Record / Item (Id) / first
// Value's text.
struct XmlItem {
  enum State : unsigned char { NoValue, NoText, Text };
  bool has_id = false;
  State value = NoValue;
  std::string id, text;
};
struct XmlRecord {
  std::vector<XmlItem> items;
};
struct XmlGroup {
  bool has_code = false;
  std::string code;
  std::vector<XmlRecord> records;
};
struct XmlDocument {
  bool has_result = false, result_has_children = false;
  std::vector<XmlGroup> groups;
};

// Reads `text` (a str) as the element tree's `fromstring` would, raising its
// ParseError for the documents it refuses.
XmlDocument read_quote_xml(py::handle text);
// The same for the UTF-8 form of the text.
XmlDocument read_quote_xml(const char* utf8, Py_ssize_t size);

// Called once by the module body: keeps the objects the fast paths compare
// the module's globals with.
void keep_own_imports();

// True while the module's `pd` is the pandas it imported, with its own
// `DataFrame` and `Timestamp`.
bool own_pandas();

// The frame of a read stock minute or option answer built from columns, when
// the rows are left as they are (no completion) or completed by the proxy's
// own completion of the kind and every value is of a kind the columns hold exactly; an empty
// object otherwise (nothing has been called then).
py::object columns_frame(const XmlDocument& document, py::handle names, py::handle ids, py::handle data_fix_fn,
                         TimeForm time_form);

// pd.DataFrame(rows) of a list of row dictionaries built column by column,
// when every key is a text and every value of a kind whose column dtype is
// certain here (None, float, numpy float64, int, text, a Timestamp without
// zone); an empty object otherwise.
py::object frame_of_rows(py::handle rows);

// The frame of a futures answer's records (not of minute codes) built from
// columns, under the same conditions as `columns_frame`, with the proxy's own
// futures completion; an empty object otherwise (nothing has been called then).
py::object futures_columns_frame(py::handle records, py::handle ticker, py::handle names, py::handle ids,
                                 py::handle data_fix_fn);

// `float(text)` of a plainly written number, read here; false otherwise.
bool plain_number(std::string_view text, double& out);

// The rows of a gb2312 XML answer (stock and option kinds), each completed
// by `data_fix_fn` with the preceding row, as a frame.
py::object parse_xml_answer(py::handle answer, py::handle names, py::handle ids, py::handle data_fix_fn,
                            TimeForm time_form);

// One "get_live_quotes_end" record: the seconds since `started`, the size of
// the answer and the request's kind.
void log_end(double started, py::handle answer, py::handle trade_type);

// time.time(), read through the module's `time`.
double now_seconds();

// The "datetime" parameter: "12289(<code>-<code>)" for minute bars,
// "16384(<YYYYMMDD>-<YYYYMMDD>)" otherwise.
py::object period_text(bool minute, py::handle start, py::handle end);

// ",".join(ids)
py::object joined_ids(py::handle ids);

void add_codes(py::module_& m);
void add_requests(py::module_& m, py::object base_request);
py::object add_base_request(py::module_& m);
void add_driver(py::module_& m);

}  // namespace live_quotes
