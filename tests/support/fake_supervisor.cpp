// A stand-in for the provider supervisor that the supervised-launch tests start instead of the
// running program. It checks how it was started (one flag, empty environment, descriptor 3 open
// without close-on-exec), reads the launch record and then plays the part that the record asks
// for through an argument "fake-mode=NAME". With "fake-dump=PATH" it writes its process id and the
// record it received to PATH.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/owned_process_macos.h"

extern char** environ;

namespace {

namespace launch = common::owned_process_macos;

constexpr int channel = 3;

// The text after `key` up to the closing quotation mark of its JSON string.
std::string field(const std::string& record, std::string_view key) {
  auto at = record.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return record.substr(at, record.find('"', at) - at);
}

void send(std::uint32_t kind, std::uint32_t value) {
  if (!launch::write_message(channel, kind, value)) ::_exit(5);
}

// Waits until the parent lets go (descriptor 3 readable: end of stream or a byte).
void wait_for_release(int seconds) {
  pollfd watch{channel, POLLIN, 0};
  ::poll(&watch, 1, seconds * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || launch::supervisor_flag != argv[1]) return 4;
  if (environ != nullptr && environ[0] != nullptr) return 3;
  const int flags = ::fcntl(channel, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return 2;

  auto record = launch::read_launch_record(channel);
  if (!record) return 1;
  const std::string mode = field(*record, "fake-mode=");
  if (const std::string dump = field(*record, "fake-dump="); !dump.empty()) {
    if (FILE* out = std::fopen(dump.c_str(), "w")) {
      std::fprintf(out, "%d\n%s", static_cast<int>(::getpid()), record->c_str());
      std::fclose(out);
    }
  }

  if (mode == "silent") {
    wait_for_release(20);
    return 1;
  }
  if (mode == "stubborn") {
    // Refuses the start and then ignores the parent's release for a while.
    send(1, 7);
    ::sleep(7);
    return 1;
  }
  if (mode == "bad-ack") {
    send(1, 7);
    wait_for_release(20);
    return 1;
  }
  send(1, 0);
  if (mode == "vanish") return 0;
  if (mode == "exit3") {
    send(2, 3 << 8);
  } else if (mode == "odd-kind") {
    send(9, 0);
  } else if (mode == "echo") {
    // The provider's part: copy standard input to standard output, then end normally.
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(0, buffer, sizeof buffer)) > 0) {
      if (::write(1, buffer, static_cast<std::size_t>(got)) != got) return 6;
    }
    // The provider is gone: its streams close, as they would with the real supervisor.
    ::close(0);
    ::close(1);
    ::close(2);
    send(2, 0);
  }
  wait_for_release(20);
  if (mode == "no-confirm") return 0;
  if (mode == "kill-on-release") send(2, 9);  // the provider, still running, is killed
  send(3, 0);
  return 0;
}
