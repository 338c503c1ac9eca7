// The stand-in's own certificate authority and its server certificate.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace standin {

struct CertPaths {
  std::string caCert;  // PEM, what clients trust
  std::string caKey;
  std::string serverCert;  // PEM, for 127.0.0.1 and localhost
  std::string serverKey;
};

CertPaths CertPathsIn(const std::string& dir);

// Creates the CA on first use and a server certificate whenever the stored
// one is missing, not signed by the CA or close to expiry.
[[nodiscard]] std::optional<ploz::Error> EnsureCertificates(const std::string& dir);

}  // namespace standin
