// SPDX-License-Identifier: MIT
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace rpzgen {

/// The certificates a client checks its TLS peers against: a bundle file and certificate
/// directories (colon-separated), each libcurl's built-in default when empty.
///
/// libcurl would parse the bundle again for every connection: with Debian's 144 certificates
/// that is 27 to 50 ms of CPU each time, more than all else a small run's downloads take. The
/// bundle is parsed once, at the client's first TLS request, and each connection gets a store of
/// its own that refers to those certificates (about a millisecond to build), with the
/// directories, which OpenSSL reads only when a look-up needs them. Where the bundle cannot be
/// read, or libcurl's TLS library is not the OpenSSL this process links, each connection reads
/// the files as before, and libcurl reports what is wrong with them in its own words.
class TrustStore {
 public:
  TrustStore(std::string caFile, std::string caPath);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  /// Sets up `easy`, a TLS request's handle, to verify its peer against this store.
  void applyTo(CURL* easy) const;

  const std::string& caFile() const { return caFile_; }
  const std::string& caPath() const { return caPath_; }

 private:
  // Parses the bundle, with the defaults `easy` reports for what is not given; keeps nothing
  // when it cannot be read or handed to libcurl's connections.
  void load(CURL* easy) const;
  // A new connection's own store, or nullptr when there is no memory for it.
  X509_STORE* connectionStore() const;
  // libcurl's call for each new connection's TLS context.
  static CURLcode onNewContext(CURL* easy, void* context, void* trust);

  std::string caFile_;
  std::string caPath_;
  mutable std::once_flag loaded_;
  mutable X509_STORE* bundle_ = nullptr;  // the bundle's certificates, never looked up in
  mutable std::string directories_;       // what each connection's store adds, or empty
};

/// The store for a bundle and directories, the same one for every client made with them while
/// no client is made with others: a run's clients, one per list, read the certificates once.
std::shared_ptr<const TrustStore> sharedTrustStore(const std::string& caFile,
                                                   const std::string& caPath);

}  // namespace rpzgen
