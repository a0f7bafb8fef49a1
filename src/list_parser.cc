#include "list_parser.h"

namespace rpzgen {

void appendSimpleNames(std::string_view, NameList&) {}
void appendComplexNames(std::string_view, NameList&) {}

NameList parseSimple(std::string_view text) {
  NameList names;
  appendSimpleNames(text, names);
  return names;
}

NameList parseComplex(std::string_view text) {
  NameList names;
  appendComplexNames(text, names);
  return names;
}

}  // namespace rpzgen
