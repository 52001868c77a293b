/*
 * Joins the lines into a docstring in which every line, and the closing line, starts after a
 * newline and eight spaces.
 */
#include "qv/docstring.hpp"

namespace qv {

std::string indented_doc(std::initializer_list<std::string_view> lines) {
  constexpr std::string_view kBreak = "\n        ";
  std::string text;
  for (std::string_view line : lines) {
    text += kBreak;
    text += line;
  }
  text += kBreak;
  return text;
}

}  // namespace qv
