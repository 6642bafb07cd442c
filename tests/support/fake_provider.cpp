// A stand-in for an outside provider program ("codex", "claude") as a native executable, for the
// provider qualification. Its answer to "--version" is chosen by the file "fake-provider" in its
// HOME, so that one copied image serves every case:
//
//   print TEXT        writes TEXT and a line feed, exits 0
//   exit CODE TEXT    writes TEXT and a line feed, exits CODE
//   flood N           writes N bytes of "x", exits 0
//   hang              starts a child that sleeps, then sleeps itself
//
// It first writes to "fake-provider.pid" in HOME three lines: its process id, the file it runs
// from, and the value of QM_FAKE_PROVIDER_LEAK ("-" when unset), so that tests see which file
// ran and which environment it got.

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || argc != 2 || std::string(argv[1]) != "--version") return 64;
  const std::string dir(home);
  char self[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const char* leak = std::getenv("QM_FAKE_PROVIDER_LEAK");
  {
    std::ofstream record(dir + "/fake-provider.pid.tmp");
    record << ::getpid() << "\n" << (length > 0 ? self : "?") << "\n" << (leak ? leak : "-") << "\n";
  }
  std::rename((dir + "/fake-provider.pid.tmp").c_str(), (dir + "/fake-provider.pid").c_str());
  std::ifstream choice(dir + "/fake-provider");
  std::string mode;
  choice >> mode;
  std::string rest;
  std::getline(choice, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);

  if (mode == "print") {
    std::printf("%s\n", rest.c_str());
    return 0;
  }
  if (mode == "exit") {
    std::istringstream fields(rest);
    int code = 1;
    fields >> code;
    std::string text;
    std::getline(fields, text);
    std::printf("%s\n", text.c_str() + (text.empty() ? 0 : 1));
    return code;
  }
  if (mode == "flood") {
    const long count = std::atol(rest.c_str());
    for (long i = 0; i < count; ++i) std::fputc('x', stdout);
    return 0;
  }
  if (mode == "hang") {
    if (::fork() == 0) {
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  return 65;
}
