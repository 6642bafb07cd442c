/*
 * Runs the client settings from common/tls.h against real `openssl s_server` processes on
 * loopback, so the protocol and certificate checks are those of an actual handshake. The fixture
 * makes one private authority for the whole suite; a test then starts a server with its
 * certificate, builds client settings and passes both to `handshake`, which reports the outcome as
 * plain values. The server is ready for connections before a test goes on, and it is stopped when
 * the test's server object goes out of scope. The `openssl` program must be on the PATH.
 */
#include "common/tls.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the raw status of `std::system`, so callers compare it with 0 only.
int run(const std::string& command) { return std::system(command.c_str()); }

unsigned short free_port() {
  // Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, which
  // leaves the number for the server process to bind.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A private certificate authority and a server certificate it issued for "localhost" and
// 127.0.0.1, made fresh for the tests.
class PrivateCa {
 public:
  PrivateCa() {
    // `mkdtemp` replaces the X's in place, so it needs this writable string, which afterwards
    // holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "qm-tls-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The steps are joined by `&&`, so `ok_` is true only when each of them succeeded. The
    // subjectAltName entries, one DNS name and one address, are what the client's host check is
    // compared with.
    ok_ = run("cd '" + d + "' && openssl req -x509" + ec +
              "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Quillmarsh Test CA' 2>/dev/null && "
              "openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null && "
              "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
              "-out server.pem -days 2 -extfile ext 2>/dev/null") == 0;
  }
  ~PrivateCa() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string ca_pem() const { return read_file(dir_ / "ca.pem"); }
  // An empty name gives the directory itself with a trailing separator.
  fs::path file(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// `openssl s_server` on a free loopback port, stopped when this goes away.
class TlsServer {
 public:
  TlsServer(const PrivateCa& ca, std::vector<std::string> protocol_options) : port_(free_port()) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert",
                                     ca.file("server.pem").string(), "-key",
                                     ca.file("server.key").string(), "-www", "-quiet"};
    args.insert(args.end(), protocol_options.begin(), protocol_options.end());
    // The pointers are taken only after the last insertion, because growing `args` could move the
    // strings. `args` must then stay alive and unchanged until the spawn call has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves -1, which skips both the wait below and the kill in the destructor.
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Wait until it listens.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      asio::io_context io;
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) break;
      // 100 tries with 50 ms between them bound the sleeping to about five seconds. After that the
      // constructor returns anyway, and the later connect in `handshake` reports the failure.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TlsServer() {
    // The guard matters: `kill` with -1 would signal every process the user may signal. Waiting
    // after the signal reaps the child, so no server outlives its object.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port() const { return port_; }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

// The outcome of one attempt; `error` is empty exactly when `ok` is true.
struct Handshake {
  bool ok = false;
  std::string version;  // the negotiated protocol when `ok`
  std::string error;
};

Handshake handshake(const common::tls::ClientSettings& settings, unsigned short port,
                    const std::string& host) {
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream(io, *settings);
  Handshake result;
  // Must come before the handshake: the server name travels in the client's first message, and the
  // expected host is consulted while the certificate is verified.
  if (auto prepared = common::tls::prepare_connection(stream.native_handle(), host); !prepared) {
    result.error = prepared.error();
    return result;
  }
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    // The prefix sets a server that could not be reached apart from a handshake that was refused;
    // `ProtocolVersions` tests for it.
    result.error = "connect: " + ec.message();
    return result;
  }
  stream.handshake(asio::ssl::stream_base::client, ec);
  result.ok = !ec;
  result.error = ec ? ec.message() : "";
  if (result.ok) result.version = SSL_get_version(stream.native_handle());
  return result;
}

class TlsClient : public ::testing::Test {
 protected:
  // One authority serves all tests of the suite, since making it starts several processes.
  // Deleting it in the teardown also removes its directory.
  static void SetUpTestSuite() { ca_ = new PrivateCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  // A fatal failure in `SetUp` keeps the test body from running without certificates.
  void SetUp() override { ASSERT_TRUE(ca_->ok()) << "openssl could not make the test CA"; }

  static PrivateCa* ca_;
};

PrivateCa* TlsClient::ca_ = nullptr;

TEST_F(TlsClient, BuiltInRootsHoldThePublicAnchorsOnly) {
  // A lower bound rather than an exact count, so the list of roots can change without breaking the
  // test.
  EXPECT_GT(common::tls::built_in_root_count(), 100u);
  // Even when the machine's store trusts the private CA (OpenSSL's default store is taken from
  // these variables), the built-in set does not.
  ::setenv("SSL_CERT_FILE", ca_->file("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", ca_->file("").c_str(), 1);
  TlsServer server(*ca_, {});
  // The settings are built and used while both variables are still set; otherwise a fallback to
  // the default store would go unnoticed.
  Handshake h = handshake(common::tls::client_config(), server.port(), "localhost");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(h.ok) << h.version;
  // The text shows that the chain check refused the server, not a failed connect or some other
  // handshake error.
  EXPECT_NE(h.error.find("certificate verify failed"), std::string::npos) << h.error;
}

TEST_F(TlsClient, PrivateRootIsAcceptedForItsHostsOnly) {
  TlsServer server(*ca_, {});
  const auto settings = common::tls::client_config_with_roots(ca_->ca_pem());
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"other.example", false}, {"127.0.0.2", false}};
  for (const auto& c : cases) {
    Handshake h = handshake(settings, server.port(), c.host);
    EXPECT_EQ(h.ok, c.ok) << c.host << ": " << h.error;
  }
}

TEST_F(TlsClient, ProtocolVersions) {
  const auto settings = common::tls::client_config_with_roots(ca_->ca_pem());
  // `SECLEVEL=0` lets the server's OpenSSL offer the old protocols, which its default security
  // level may rule out. An empty `version` goes with a refused handshake.
  struct Case {
    std::vector<std::string> server_options;
    bool ok;
    std::string version;
  } cases[] = {
      {{}, true, "TLSv1.3"},
      {{"-tls1_2"}, true, "TLSv1.2"},
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
  };
  for (const auto& c : cases) {
    TlsServer server(*ca_, c.server_options);
    Handshake h = handshake(settings, server.port(), "localhost");
    const std::string what = c.server_options.empty() ? "default" : c.server_options.front();
    EXPECT_EQ(h.ok, c.ok) << what << ": " << h.error;
    EXPECT_EQ(h.version, c.version) << what;
    // A server that never started would also give `ok == false` and so satisfy the two refusal
    // cases; this check rules that out.
    EXPECT_FALSE(h.error.starts_with("connect:")) << what << ": the server did not start";
  }
}

TEST_F(TlsClient, OldProtocolServerReallySpeaksTls11) {
  // Guards the refusal above: the same server completes a handshake with a client that allows
  // TLS 1.1, so our refusal comes from our minimum version.
  TlsServer server(*ca_, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  // `echo` gives the client an input that ends, so it does not wait for typing. The status of a
  // pipeline is that of its last command, so 0 means `grep` found the protocol line.
  const std::string command = "echo | openssl s_client -connect 127.0.0.1:" +
                              std::to_string(server.port()) +
                              " -tls1_1 -cipher DEFAULT@SECLEVEL=0 -CAfile '" +
                              ca_->file("ca.pem").string() + "' 2>&1 | grep -q 'Protocol *: TLSv1.1'";
  EXPECT_EQ(run(command), 0);
}

}  // namespace
