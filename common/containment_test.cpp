/*
 * Tests the interpreter reader on small hand-built ELF files and the confinement on the running
 * kernel. A confinement cannot be undone, so the tests that apply it do so in a forked child and
 * learn the outcome from outside: as fault bits in the exit status, or as an error sentence
 * through a pipe. Tests that need the kernel layers are skipped when missing_layer names one.
 */
#include "common/containment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace containment = common::containment;

class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-contain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // apply reaches the images folder without following links, so links in the temporary path are
    // resolved first.
    root_ = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return root_ / name;
  }

  fs::path root_;
};

// A 64-bit ELF header with one program header of type `type` describing `interp`.
std::string elf_with(std::uint32_t type, const std::string& interp, std::uint64_t size_override = 0) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_phoff = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  Elf64_Phdr entry{};
  entry.p_type = type;
  // The interpreter text follows the 64-byte header and the 56-byte entry, at offset 120.
  entry.p_offset = sizeof header + sizeof entry;
  // An override lets the entry claim more bytes than the file holds.
  entry.p_filesz = size_override ? size_override : interp.size();
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  return bytes + interp;
}

TEST_F(Containment, InterpreterComesFromTheProgramHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> interpreter;  // nothing: no interpreter
    bool error;
  };
  // The last case claims 4096 bytes, which still passes the PATH_MAX limit, so it is the short
  // read that makes it an error.
  const Case cases[] = {
      {"dynamic", elf_with(PT_INTERP, std::string("/lib/ld.so") + '\0'), "/lib/ld.so", false},
      {"static", elf_with(PT_LOAD, ""), std::nullopt, false},
      {"not an ELF file", "#!/bin/sh\n", std::nullopt, false},
      {"interpreter without its NUL", elf_with(PT_INTERP, "/lib/ld.so"), std::nullopt, true},
      {"relative interpreter", elf_with(PT_INTERP, std::string("ld.so") + '\0'), std::nullopt, true},
      {"interpreter past the end", elf_with(PT_INTERP, std::string("/x") + '\0', 4096), std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto found = containment::interpreter(file("program", c.bytes).string());
    if (c.error) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().message;
    EXPECT_EQ(*found, c.interpreter) << c.name;
  }
  // A real dynamic program of this machine names the system's loader.
  auto real = containment::interpreter("/bin/true");
  // The outer test means the file was readable, the inner one that it names an interpreter.
  ASSERT_TRUE(real && *real);
  EXPECT_TRUE(fs::exists(**real));
  EXPECT_FALSE(containment::interpreter((root_ / "missing").string()));
}

TEST(ContainmentLayers, LayerSwitchedOffIsNamedMissing) {
  if (auto missing = containment::missing_layer()) GTEST_SKIP() << "this kernel lacks " << *missing;
  EXPECT_GE(containment::landlock_abi(), 1);
  struct Case {
    containment::Layers layers;
    const char* name;
  };
  const Case cases[] = {
      {{.user_namespace = false}, "unprivileged user namespaces"},
      {{.landlock = false}, "Landlock"},
      {{.seccomp = false}, "seccomp filters"},
  };
  // The other layers stay on and are known to work here, so the name can only come from the
  // switch.
  for (const auto& c : cases) EXPECT_EQ(containment::missing_layer(c.layers), c.name);
}

// What a confined child finds; each bit is one attempt that went the wrong way.
enum Fault : int {
  // Powers of two up to 128 fit the eight bits of an exit status together: 18 means thread_failed
  // and images_written.
  fork_allowed = 1,
  thread_failed = 2,
  parent_signalled = 4,
  own_signal_failed = 8,
  images_written = 16,
  elsewhere_failed = 32,
  other_program_ran = 64,
  apply_failed = 128,
};

int confined_child(const containment::Plan& plan, const fs::path& scratch) {
  // A failed apply leaves the process partly confined, so the probes below would report misleading
  // faults.
  if (!containment::apply(plan)) return apply_failed;
  int faults = 0;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) {
    faults |= fork_allowed;
    ::waitpid(child, nullptr, 0);
  }
  bool ran = false;
  // Thread creation must survive the fork ban: the filter lets clone pass with CLONE_THREAD, and
  // ENOSYS from clone3 leads the library there. The join comes before ran is read.
  std::thread([&] { ran = true; }).join();
  if (!ran) faults |= thread_failed;
  // Signal 0 only asks for permission. The parent runs as the same user, so without the filter
  // this call would succeed.
  if (::kill(::getppid(), 0) == 0 || errno != EPERM) faults |= parent_signalled;
  if (::syscall(SYS_tkill, ::getppid(), 0) == 0) faults |= parent_signalled;
  if (::fcntl(0, F_SETOWN, ::getppid()) == 0) faults |= parent_signalled;
  ::signal(SIGUSR1, SIG_IGN);
  // SIGUSR1 is ignored by now, so delivery does not end the child. In glibc raise uses tgkill, so
  // both filter rules meet their own-process case.
  if (::kill(::getpid(), SIGUSR1) != 0 || ::raise(SIGUSR1) != 0) faults |= own_signal_failed;
  const int in_images = ::open((plan.images / "x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // EROFS shows that the read-only mount stopped the write, not the folder's permissions.
  if (in_images >= 0 || errno != EROFS) faults |= images_written;
  const int elsewhere = ::open((scratch / "x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // scratch lies beside images, outside the read-only binding.
  if (elsewhere < 0) faults |= elsewhere_failed;
  // The allowed program runs (its exit status ends the child), any other one is refused.
  const char* const other[] = {"/bin/echo", nullptr};
  ::execv(other[0], const_cast<char* const*>(other));
  if (errno != EACCES) faults |= other_program_ran;
  const char* const allowed[] = {plan.program.c_str(), nullptr};
  // After a fault the exec is left out, so that the bits reach the exit status.
  if (faults == 0) ::execv(allowed[0], const_cast<char* const*>(allowed));
  return faults;
}

TEST_F(Containment, ConfinedChildKeepsThreadsAndOwnSignalsOnly) {
  if (auto missing = containment::missing_layer()) GTEST_SKIP() << "this kernel lacks " << *missing;
  fs::create_directory(root_ / "images");
  // The plan needs a folder private to the user, whatever the umask left.
  fs::permissions(root_ / "images", fs::perms::owner_all);
  fs::create_directory(root_ / "scratch");
  containment::Plan plan;
  plan.program = "/bin/true";
  // Starting a dynamic program also executes its loader, which therefore needs its own Landlock
  // grant.
  plan.interpreter = *containment::interpreter(plan.program);
  plan.images = root_ / "images";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from running the rest of the test and removing root_ under the parent.
  if (child == 0) ::_exit(confined_child(plan, root_ / "scratch"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "fault bits " << WEXITSTATUS(status);
  // The read-only binding lived in the child's namespace only.
  EXPECT_TRUE(std::ofstream(root_ / "images" / "after").good());
  EXPECT_TRUE(fs::exists(root_ / "scratch" / "x"));
}

TEST_F(Containment, EachLayerOffRefusesTheConfinement) {
  if (auto missing = containment::missing_layer()) GTEST_SKIP() << "this kernel lacks " << *missing;
  struct Case {
    containment::Layers layers;
    const char* sentence;
  };
  const Case cases[] = {
      {{.user_namespace = false}, "The kernel offers no unprivileged user namespaces."},
      {{.landlock = false}, "The kernel offers no Landlock."},
      {{.seccomp = false}, "The kernel offers no seccomp filters."},
  };
  fs::create_directory(root_ / "images");
  fs::permissions(root_ / "images", fs::perms::owner_all);
  for (const auto& c : cases) {
    // The pipe carries the whole sentence, which an exit status could not.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No interpreter is needed, as nothing is executed. The images folder must still be valid:
      // apply binds it before it looks at the Landlock and seccomp switches.
      containment::Plan plan{"/bin/true", std::nullopt, root_ / "images", c.layers};
      auto applied = containment::apply(plan);
      const std::string message = applied ? "applied" : applied.error().message;
      [[maybe_unused]] auto put = ::write(pipe_ends[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_ends[1]);
    char buffer[256];
    // With the parent's write end closed, a child that dies silently gives end of file here
    // instead of a read that blocks.
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), c.sentence);
  }
}

}  // namespace
