#include "clean.h"

namespace rpzgen {

NameList cleanBadDomains(NameList names) { return names; }

}  // namespace rpzgen
