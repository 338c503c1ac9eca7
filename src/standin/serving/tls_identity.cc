#include "standin/serving/tls_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace standin {

struct TlsIdentity::Loaded {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the intermediates, maybe none
  ~Loaded() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

namespace {

std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  char buf[256] = "no PEM data";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Reads every certificate of a PEM file: the first into *leaf, the rest
// into *chain.
std::optional<ploz::Error> ReadChain(const std::string& path, X509** leaf,
                                     STACK_OF(X509) * *chain) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return ploz::Error("cannot read " + path + ": " + strerror(errno));
  ERR_clear_error();
  *leaf = PEM_read_X509(f, nullptr, nullptr, nullptr);
  if (!*leaf) {
    fclose(f);
    return ploz::Error("no certificate in " + path + ": " + OpenSslReason());
  }
  *chain = sk_X509_new_null();
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    if (!*chain || sk_X509_push(*chain, c) == 0) X509_free(c);
  }
  // The loop ends on the end of the file (a "no start line" error) or on a
  // damaged block, which would leave a chain that clients cannot follow.
  unsigned long e = ERR_peek_last_error();
  fclose(f);
  if (e && ERR_GET_REASON(e) != PEM_R_NO_START_LINE) {
    return ploz::Error("damaged certificate chain in " + path + ": " + OpenSslReason());
  }
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace

TlsIdentity::TlsIdentity() = default;
TlsIdentity::~TlsIdentity() = default;

std::optional<ploz::Error> TlsIdentity::Load(const std::string& certPath,
                                             const std::string& keyPath) {
  auto loaded = std::make_shared<Loaded>();
  if (std::optional<ploz::Error> e = ReadChain(certPath, &loaded->leaf, &loaded->chain)) {
    return e;
  }
  FILE* f = fopen(keyPath.c_str(), "re");
  if (!f) return ploz::Error("cannot read " + keyPath + ": " + strerror(errno));
  ERR_clear_error();
  loaded->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!loaded->key) return ploz::Error("no private key in " + keyPath + ": " + OpenSslReason());
  if (X509_check_private_key(loaded->leaf, loaded->key) != 1) {
    ERR_clear_error();
    return ploz::Error("the key in " + keyPath + " does not belong to the certificate in " +
                       certPath);
  }
  if (X509_cmp_current_time(X509_get0_notAfter(loaded->leaf)) <= 0) {
    return ploz::Error("the certificate in " + certPath + " has expired");
  }
  if (X509_cmp_current_time(X509_get0_notBefore(loaded->leaf)) >= 0) {
    return ploz::Error("the certificate in " + certPath + " is not valid yet");
  }
  ploz::MutexLock lock(mu_);
  current_ = std::move(loaded);
  certPath_ = certPath;
  keyPath_ = keyPath;
  return std::nullopt;
}

std::optional<ploz::Error> TlsIdentity::Reload() {
  std::string cert, key;
  {
    ploz::MutexLock lock(mu_);
    cert = certPath_;
    key = keyPath_;
  }
  if (cert.empty()) return ploz::Error("no certificate loaded yet");
  return Load(cert, key);
}

std::string TlsIdentity::certPath() const {
  ploz::MutexLock lock(mu_);
  return certPath_;
}

std::shared_ptr<const TlsIdentity::Loaded> TlsIdentity::Current() const {
  ploz::MutexLock lock(mu_);
  return current_;
}

int TlsIdentity::OnHandshake(SSL* ssl, void* self) {
  std::shared_ptr<const Loaded> id = static_cast<TlsIdentity*>(self)->Current();
  if (!id) return 0;  // fails the handshake
  // The connection takes references of its own: a reload frees nothing it uses.
  return SSL_use_cert_and_key(ssl, id->leaf, id->key, id->chain, 1) == 1 ? 1 : 0;
}

bool TlsIdentity::Configure(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    ERR_clear_error();
    return false;
  }
  SSL_CTX_set_cert_cb(ctx, &TlsIdentity::OnHandshake, this);
  return true;
}

}  // namespace standin
