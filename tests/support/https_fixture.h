#pragma once

// Test-only HTTPS peer for the plugin client and executor tests: a private certificate authority
// made with the openssl command, a server certificate it issued for the names the tests use, and
// tests/support/https_fixture.py serving on 127.0.0.1 with it. The fixture logs every request it
// gets; `requests()` reads the log back.

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace qm_testing {

class HttpsFixture {
 public:
  /// The names (and address) the server certificate is issued for.
  static constexpr const char* kNames = "DNS:api.example.com,DNS:notes.example.com,IP:93.184.216.34";

  HttpsFixture() {
    const std::string d = dir_.path().string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string make =
        "cd '" + d + "' && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Plugin Test CA' " +
        "2>/dev/null && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=api.example.com " +
        "2>/dev/null && printf 'subjectAltName=" + kNames + "\\n' > ext && openssl x509 -req -in server.csr " +
        "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext 2>/dev/null";
    if (std::system(make.c_str()) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/support/https_fixture.py";
    std::vector<std::string> args = {"python3", script, d + "/server.pem", d + "/server.key", log_path()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* from = ::fdopen(out[0], "r");
    unsigned port = 0;
    if (from != nullptr && std::fscanf(from, "%u", &port) == 1) port_ = static_cast<std::uint16_t>(port);
    if (from != nullptr) std::fclose(from);
  }
  ~HttpsFixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string ca_pem() const {
    std::ifstream in(dir_ / "ca.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string ca_path() const { return (dir_ / "ca.pem").string(); }
  std::string log_path() const { return (dir_ / "requests.log").string(); }

  /// Every logged entry so far, in order.
  std::vector<common::json::Value> requests() const {
    std::vector<common::json::Value> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      if (auto v = common::json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  /// Empties the log.
  void clear() const { std::ofstream(log_path(), std::ios::trunc); }

 private:
  TempFolder dir_{"qm-https"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qm_testing
