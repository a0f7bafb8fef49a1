#include "retrieval.h"

namespace rpzgen {

RetrievalResult getListData(const ClientTimeouts&) { return {}; }

}  // namespace rpzgen
