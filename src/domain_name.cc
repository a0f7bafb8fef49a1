#include "domain_name.h"

namespace rpzgen {

bool isValidDomainName(std::string_view text) { return !text.empty(); }

}  // namespace rpzgen
