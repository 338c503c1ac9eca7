// The server side of TLS: the protocol versions and suites offered, and a
// certificate that can be replaced while connections stay up.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"

namespace standin {

// Suites offered at TLS 1.2: ECDHE with AES-GCM or ChaCha20-Poly1305, for
// ECDSA and RSA keys. No CBC suite (padding oracles), no static RSA (no
// forward secrecy). TLS 1.3 offers its own suites, all of them AEAD.
inline constexpr const char* kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20";

// A certificate chain (PEM, the server's certificate first, then the
// intermediates) and its private key (PEM), read from two files.
class TlsIdentity {
 public:
  TlsIdentity();
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // Reads both files. Refused: a file that cannot be read or holds no PEM
  // of its kind, a key that does not belong to the certificate, a
  // certificate that has expired or is not valid yet. The identity in use
  // stays what it was when this fails.
  [[nodiscard]] std::optional<ploz::Error> Load(const std::string& certPath,
                                                const std::string& keyPath);
  // Reads the files of the last successful Load again.
  [[nodiscard]] std::optional<ploz::Error> Reload();
  std::string certPath() const;

  // Sets up a server context: TLS 1.2 and 1.3 only, kTls12Suites at 1.2,
  // no compression or renegotiation, and every handshake from now on given
  // the identity in use when it starts. A connection keeps the certificate
  // it was given; the identity must outlive ctx. False when OpenSSL refuses.
  bool Configure(SSL_CTX* ctx);

 private:
  struct Loaded;
  static int OnHandshake(SSL* ssl, void* self);
  std::shared_ptr<const Loaded> Current() const;

  mutable ploz::Mutex mu_;
  std::shared_ptr<const Loaded> current_ GUARDED_BY(mu_);
  std::string certPath_ GUARDED_BY(mu_);
  std::string keyPath_ GUARDED_BY(mu_);
};

}  // namespace standin
