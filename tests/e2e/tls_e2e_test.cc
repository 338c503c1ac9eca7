// The API's own certificate in a running ploz-standin: SIGHUP gives new
// handshakes the renewed one while agents and transfers go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

// A self-signed P-256 certificate for 127.0.0.1 and its key, from the
// openssl command: dir/name.pem and dir/name.key.
void MakeCertificate(const std::string& dir, const std::string& name) {
  e2e::ProcessResult r = e2e::RunProcess(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-subj", "/CN=" + name,
       "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1"},
      {}, std::chrono::seconds(30));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
}

// Moved over the old file, the way certificate tools renew one.
void Replace(const std::string& from, const std::string& to) {
  fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
  fs::rename(to + ".new", to);
}

std::string PemOf(const std::string& path) {
  std::string text = e2e::ReadFile(path);
  return text.substr(0, text.find("-----END CERTIFICATE-----"));
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// One TLS connection to the API, with no trust checks: what is checked is
// which certificate the server sends.
class TlsConnection {
 public:
  explicit TlsConnection(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = Dial(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsConnection() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // The PEM of the server's certificate, up to its end line.
  std::string Certificate() const {
    X509* c = SSL_get0_peer_certificate(ssl_);
    if (!c) return "";
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string pem(p, static_cast<size_t>(n));
    BIO_free(b);
    return pem.substr(0, pem.find("-----END CERTIFICATE-----"));
  }
  bool Write(const std::string& s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Reads n bytes; false when the connection ends first.
  bool Read(size_t n) {
    char buf[16384];
    while (n > 0) {
      int k = SSL_read(ssl_, buf, static_cast<int>(std::min(n, sizeof buf)));
      if (k <= 0) return false;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// The next line the peer sends, or "" once it closed.
std::string Line(int fd) {
  std::string line;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

bool WaitForOutput(const e2e::Standin& s, const std::string& text, int times) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = s.Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    if (n >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(TlsE2ETest, SighupRenewsTheCertificateForNewHandshakesAndDropsNothing) {
  e2e::TempDir dir;
  const std::string d = dir.path();
  for (const char* name : {"first", "second"}) MakeCertificate(d, name);
  const std::string cert = d + "/cert.pem", key = d + "/key.pem";
  Replace(d + "/first.pem", cert);
  Replace(d + "/first.key", key);
  // An endless authentication answer: an HTTPS transfer that is in flight
  // for as long as the test reads it.
  e2e::Standin s({"--cert", cert, "--key", key, "--fail", "auth_huge=endless"});
  EXPECT_EQ(s.setting("PLOZ_CA_FILE"), "");
  const int api = PortOf(s.setting("PLOZ_API_URL"));

  const int agent = Dial(PortOf(s.setting("PLOZ_CONTROL_ADDR")));
  ASSERT_GE(agent, 0);
  const std::string login = "login\tdemo\tlab-1\n";
  ASSERT_EQ(send(agent, login.data(), login.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(login.size()));
  ASSERT_EQ(Line(agent), "ok");

  TlsConnection transfer(api);
  ASSERT_TRUE(transfer.ok());
  EXPECT_EQ(transfer.Certificate(), PemOf(d + "/first.pem"));
  ASSERT_TRUE(
      transfer.Write("POST /speedtest/1.0/auth HTTP/1.1\r\nHost: x\r\n"
                     "Content-Length: 15\r\n\r\napikey=90817263"));
  ASSERT_TRUE(transfer.Read(1 << 20));

  Replace(d + "/second.pem", cert);
  Replace(d + "/second.key", key);
  s.Signal(SIGHUP);
  ASSERT_TRUE(WaitForOutput(s, "ploz-standin: certificate reloaded from " + cert + "\n", 1))
      << s.Output();
  {
    TlsConnection fresh(api);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.Certificate(), PemOf(d + "/second.pem"));
  }
  EXPECT_TRUE(transfer.Read(1 << 20)) << "the transfer in flight was dropped";
  EXPECT_EQ(transfer.Certificate(), PemOf(d + "/first.pem"));

  // A renewal gone wrong leaves the certificate in use, and says why.
  std::ofstream(d + "/junk.pem") << "-----BEGIN CERTIFICATE-----\nnot one\n";
  struct Case {
    std::string cert, key, why;
  } cases[] = {
      {d + "/junk.pem", d + "/second.key", "no certificate in " + cert},
      {d + "/second.pem", d + "/first.key",
       "the key in " + key + " does not belong to the certificate in " + cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Replace(c.cert, cert);
    Replace(c.key, key);
    s.Signal(SIGHUP);
    ASSERT_TRUE(WaitForOutput(s, "ploz-standin: keeping the certificate in use: " + c.why, 1))
        << s.Output();
    TlsConnection fresh(api);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.Certificate(), PemOf(d + "/second.pem"));
  }
  EXPECT_TRUE(transfer.Read(1 << 20));

  // The agent's connection lived through every signal.
  e2e::ProcessResult r = s.Admin({"start", "lab-1"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  std::string line;
  while ((line = Line(agent)) == "ping") {
  }
  EXPECT_EQ(line, "start");
  close(agent);
}

}  // namespace
