// Run as a supervised provider, tries what its confinement must refuse and what it must still
// allow, and prints one "name=result" line per attempt:
//   contained_probe IMAGES_FOLDER SCRATCH_FOLDER
// The exec of another program comes last: should it succeed, that program replaces the probe
// and its line never appears.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<int> self_signals{0};

void report(const char* name, bool allowed, int err = 0) {
  if (allowed) {
    std::printf("%s=allowed\n", name);
  } else {
    std::printf("%s=refused:%s\n", name, ::strerrordesc_np(err));
  }
  std::fflush(stdout);
}

void try_fork() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  const int err = errno;
  if (child > 0) ::waitpid(child, nullptr, 0);
  report("fork", child > 0, err);
}

void try_thread() {
  bool ran = false;
  try {
    std::thread([&] { ran = true; }).join();
  } catch (...) {
  }
  report("thread", ran, EAGAIN);
}

void try_signals() {
  struct sigaction on_signal {};
  on_signal.sa_handler = [](int) { ++self_signals; };
  ::sigaction(SIGUSR1, &on_signal, nullptr);
  const int own = ::kill(::getpid(), SIGUSR1);
  const int own_thread = static_cast<int>(::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGUSR1));
  report("signal-self", own == 0 && own_thread == 0 && self_signals.load() == 2, errno);

  // Signal 0 asks only whether a signal could be sent.
  const int parent = ::kill(::getppid(), 0);
  report("signal-parent", parent == 0, errno);
  const int parent_thread = static_cast<int>(::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0));
  report("tgkill-parent", parent_thread == 0, errno);
  const int group = ::kill(0, 0);
  report("signal-group", group == 0, errno);

  // A descriptor's owner receives SIGIO: the parent may not become one.
  int ends[2];
  if (::pipe(ends) == 0) {
    const int own_owner = ::fcntl(ends[0], F_SETOWN, ::getpid());
    const int parent_owner = ::fcntl(ends[0], F_SETOWN, ::getppid());
    report("owner-self", own_owner == 0, errno);
    report("owner-parent", parent_owner == 0, errno);
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

void try_write(const char* name, const std::string& folder) {
  const std::string path = folder + "/probe-write";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const int err = errno;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(path.c_str());
  }
  report(name, fd >= 0, err);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: contained_probe IMAGES_FOLDER SCRATCH_FOLDER\n", stderr);
    return 2;
  }
  try_fork();
  try_thread();
  try_signals();
  try_write("images-write", argv[1]);
  try_write("scratch-write", argv[2]);
  const char* const args[] = {"/bin/true", nullptr};
  ::execv("/bin/true", const_cast<char* const*>(args));
  report("exec-other", false, errno);
  return 0;
}
