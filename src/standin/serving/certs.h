// The stand-in's own certificate authority and its server certificate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace standin {

struct CertPaths {
  std::string caCert;  // PEM, what clients trust
  std::string caKey;
  std::string serverCert;  // PEM, for localhost, 127.0.0.1 and the listen addresses
  std::string serverKey;
};

CertPaths CertPathsIn(const std::string& dir);

// Creates the CA on first use and a server certificate whenever the stored
// one is missing, not signed by the CA, close to expiry, not naming one of
// 127.0.0.1 and listenAddresses (IPv4 or IPv6 literals; wildcards are
// passed over) as an IP subject alternative name, or not naming one of
// dnsNames (host names) as a DNS one.
[[nodiscard]] std::optional<ploz::Error> EnsureCertificates(
    const std::string& dir, const std::vector<std::string>& listenAddresses,
    const std::vector<std::string>& dnsNames = {});

}  // namespace standin
