// Documentation texts in the layout the system's records carry.
//
// A property's or method's text is framed the way an indented Python docstring
// reads: each line follows a line break and eight blanks, and the text ends
// with one more line break and eight blanks.
//
//   qv::indented_doc({"昨日结算价", ":return: float"})
//     == "\n        昨日结算价\n        :return: float\n        "
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {

std::string indented_doc(std::initializer_list<std::string_view> lines);

}  // namespace qv
