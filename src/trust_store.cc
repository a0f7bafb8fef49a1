// SPDX-License-Identifier: MIT
#include "trust_store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>

namespace rpzgen {
namespace {

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// libcurl's TLS contexts may only be handed a store of ours when libcurl runs on the very
// OpenSSL this process links, whose structures they are.
bool libcurlUsesOurOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && info->ssl_version != nullptr &&
         std::string(info->ssl_version) ==
             std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

// libcurl's built-in default for `what` (CURLINFO_CAINFO or CURLINFO_CAPATH), or nullptr.
const char* builtInPath(CURL* easy, CURLINFO what) {
  char* path = nullptr;
  return curl_easy_getinfo(easy, what, &path) == CURLE_OK ? path : nullptr;
}

// The certificates (and any revocation lists) of `from`, added to `to`.
bool copyObjects(X509_STORE* from, X509_STORE* to) {
  bool copied = true;
  X509_STORE_lock(from);
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(from);
  for (int i = 0; copied && i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509* certificate = X509_OBJECT_get0_X509(object)) {
      copied = X509_STORE_add_cert(to, certificate) == 1;
    } else if (X509_CRL* list = X509_OBJECT_get0_X509_CRL(object)) {
      copied = X509_STORE_add_crl(to, list) == 1;
    }
  }
  X509_STORE_unlock(from);
  return copied;
}

// Has OpenSSL decode and keep the extensions of each certificate in `store` now, while no other
// thread sees them: it would otherwise do so at a certificate's first use on whichever thread,
// while connections on others read them.
void decodeExtensions(X509_STORE* store) {
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(certificate, -1, 0);
    }
  }
}

}  // namespace

TrustStore::TrustStore(std::string caFile, std::string caPath)
    : caFile_(std::move(caFile)), caPath_(std::move(caPath)) {}

TrustStore::~TrustStore() { X509_STORE_free(bundle_); }

void TrustStore::load(CURL* easy) const {
  if (!libcurlUsesOurOpenSsl()) return;
  const char* file = caFile_.empty() ? builtInPath(easy, CURLINFO_CAINFO) : caFile_.c_str();
  const char* path = caPath_.empty() ? builtInPath(easy, CURLINFO_CAPATH) : caPath_.c_str();
  StorePtr bundle(X509_STORE_new(), X509_STORE_free);
  // Read as libcurl reads the bundle for a connection, with the same verdict on a bad one.
  if (bundle && (file == nullptr || X509_STORE_load_file(bundle.get(), file) == 1)) {
    decodeExtensions(bundle.get());
    bundle_ = bundle.release();
    directories_ = path != nullptr ? path : "";
  }
  // A failure's reasons would otherwise wait in this thread's queue for the next TLS error.
  ERR_clear_error();
}

X509_STORE* TrustStore::connectionStore() const {
  StorePtr own(X509_STORE_new(), X509_STORE_free);
  // libcurl's flags for a connection that verifies its peer: the trusted certificates are tried
  // first when a chain is built, and an intermediate in the store is an anchor of its own.
  const bool made =
      own && copyObjects(bundle_, own.get()) &&
      (directories_.empty() || X509_STORE_load_path(own.get(), directories_.c_str()) == 1) &&
      X509_STORE_set_flags(own.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  return made ? own.release() : nullptr;
}

CURLcode TrustStore::onNewContext(CURL*, void* context, void* trust) {
  X509_STORE* own = static_cast<const TrustStore*>(trust)->connectionStore();
  if (own == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), own);  // the context frees it
  return CURLE_OK;
}

void TrustStore::applyTo(CURL* easy) const {
  std::call_once(loaded_, [&] { load(easy); });
  if (bundle_ != nullptr &&
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onNewContext) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    // Nothing left for libcurl to read, and no store of one connection kept for the next.
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    return;
  }
  if (!caFile_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
  if (!caPath_.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caPath_.c_str());
}

std::shared_ptr<const TrustStore> sharedTrustStore(const std::string& caFile,
                                                   const std::string& caPath) {
  static std::mutex mutex;
  // Never destroyed: a client may still be finishing while the process exits.
  static auto& latest = *new std::shared_ptr<const TrustStore>;
  std::lock_guard lock(mutex);
  if (!latest || latest->caFile() != caFile || latest->caPath() != caPath)
    latest = std::make_shared<const TrustStore>(caFile, caPath);
  return latest;
}

}  // namespace rpzgen
