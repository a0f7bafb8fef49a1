#include "http_client.h"

namespace rpzgen {

void initHttpLibrary() {}

HTTPClient DefaultClient(const ClientTimeouts& timeouts) {
  HTTPClient client;
  client.Client = std::make_shared<const HttpTransport>(HttpTransport{timeouts});
  return client;
}

FetchResult HTTPClient::Get(const std::string& url) const { return Do(url, "GET"); }

FetchResult HTTPClient::Do(const std::string&, const std::string&) const {
  return {{}, "not implemented"};
}

}  // namespace rpzgen
