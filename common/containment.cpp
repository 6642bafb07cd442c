#include "common/containment.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/seccomp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/storage_security.h"

namespace common::containment {

namespace {

using process::Fd;

IoError failed(std::string_view step, int err) {
  IoError error = IoError::from_errno(err);
  error.message = std::string(step) + ": " + error.message;
  return error;
}

IoError missing(std::string_view layer) { return IoError::sentence("The kernel offers no " + std::string(layer) + "."); }

std::expected<void, IoError> write_text(const char* path, std::string_view text) {
  Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(failed(path, errno));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return std::unexpected(failed(path, errno));
  }
  return {};
}

bool user_namespace_works() {
  // A throw-away child tries it: a process that entered a user namespace cannot go back.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool seccomp_filters_work() {
  // A filter mode call with no program: EFAULT means the kernel knows filters, EINVAL it does not.
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr, 0, 0) != 0 && errno == EFAULT;
}

// Enters a user namespace that maps the user and group to themselves, with a private mount
// namespace in which the images folder is bound read-only onto itself.
std::expected<void, IoError> bind_images_read_only(const std::filesystem::path& images) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::unexpected(failed("unshare", errno));
  if (auto r = write_text("/proc/self/setgroups", "deny"); !r) return r;
  if (auto r = write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"); !r) return r;
  if (auto r = write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"); !r) return r;
  // Nothing mounted here reaches the namespace the supervisor lives in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::unexpected(failed("mount", errno));

  // The folder is reached through pinned descriptors of the new namespace, never by following
  // a link, and the read-only copy is made and moved by descriptor.
  auto folder = storage_security::private_::directory(images, false);
  if (!folder) return std::unexpected(IoError::sentence(folder.error().message));
  Fd tree(::open_tree(folder->get(), "", OPEN_TREE_CLONE | AT_EMPTY_PATH | AT_RECURSIVE | OPEN_TREE_CLOEXEC));
  if (!tree) return std::unexpected(failed("open_tree", errno));
  mount_attr attributes{};
  attributes.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) != 0) {
    return std::unexpected(failed("mount_setattr", errno));
  }
  if (::move_mount(tree.get(), "", folder->get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    return std::unexpected(failed("move_mount", errno));
  }
  // Check the result the way the provider will meet it: by the folder's name.
  auto bound = storage_security::private_::directory(images, false);
  if (!bound) return std::unexpected(IoError::sentence(bound.error().message));
  struct statvfs seen{};
  if (::fstatvfs(bound->get(), &seen) != 0) return std::unexpected(failed("fstatvfs", errno));
  if ((seen.f_flag & ST_RDONLY) == 0) return std::unexpected(IoError::sentence("The images folder stayed writable."));
  return {};
}

// Handles the execute right and grants it only on `paths`.
std::expected<void, IoError> execute_only(std::initializer_list<const std::string*> paths) {
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE;
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) return std::unexpected(failed("landlock_create_ruleset", errno));
  for (const std::string* path : paths) {
    if (path == nullptr) continue;
    Fd file(::open(path->c_str(), O_PATH | O_CLOEXEC));
    if (!file) return std::unexpected(failed("open", errno));
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_EXECUTE;
    rule.parent_fd = file.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      return std::unexpected(failed("landlock_add_rule", errno));
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return std::unexpected(failed("landlock_restrict_self", errno));
  }
  return {};
}

// No new processes and no signals to other processes.
std::expected<void, IoError> no_fork_no_signals() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return std::unexpected(IoError::sentence("seccomp_init failed."));
  struct Release {
    scmp_filter_ctx filter;
    ~Release() { ::seccomp_release(filter); }
  } release{filter};

  // A system call of another architecture (the 32-bit entry on x86-64) ends the process.
  int rc = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  const auto own = static_cast<scmp_datum_t>(::getpid());
  const auto refuse = SCMP_ACT_ERRNO(EPERM);
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(fork), 0);
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(vfork), 0);
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  // clone3 takes its flags through memory a filter cannot read: ENOSYS sends callers to clone.
  if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_NE, own));
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_NE, own));
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(rt_sigqueueinfo), 1, SCMP_A0(SCMP_CMP_NE, own));
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(rt_tgsigqueueinfo), 1, SCMP_A0(SCMP_CMP_NE, own));
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(tkill), 0);
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(pidfd_send_signal), 0);
  // A descriptor's owner receives SIGIO and SIGURG: it may only be the provider itself (the
  // extended form and the ioctl forms pass their target through memory, so they are refused).
  if (rc == 0) {
    rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(fcntl), 2, SCMP_A1(SCMP_CMP_EQ, F_SETOWN),
                            SCMP_A2(SCMP_CMP_NE, own));
  }
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_EQ, F_SETOWN_EX));
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, FIOSETOWN));
  if (rc == 0) rc = ::seccomp_rule_add(filter, refuse, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, SIOCSPGRP));
  if (rc != 0) return std::unexpected(failed("seccomp_rule_add", -rc));
  if ((rc = ::seccomp_load(filter)) != 0) return std::unexpected(failed("seccomp_load", -rc));
  return {};
}

}  // namespace

int landlock_abi() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::optional<std::string> missing_layer(const Layers& layers) {
  if (!layers.user_namespace || !user_namespace_works()) return "unprivileged user namespaces";
  if (!layers.landlock || landlock_abi() < 1) return "Landlock";
  if (!layers.seccomp || !seccomp_filters_work()) return "seccomp filters";
  return std::nullopt;
}

std::expected<std::optional<std::string>, IoError> interpreter(const std::string& program) {
  Fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  const auto read_at = [&](void* out, std::size_t size, off_t offset) -> bool {
    return ::pread(fd.get(), out, size, offset) == static_cast<ssize_t>(size);
  };
  Elf64_Ehdr header{};
  if (!read_at(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return std::optional<std::string>();  // not an ELF file: the exec itself will refuse it
  }
  const IoError torn = IoError::sentence("The provider's program headers are unreadable.");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 4096) {
    return std::unexpected(torn);
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr entry{};
    if (!read_at(&entry, sizeof entry, static_cast<off_t>(header.e_phoff + i * sizeof entry))) return std::unexpected(torn);
    if (entry.p_type != PT_INTERP) continue;
    if (entry.p_filesz < 2 || entry.p_filesz > PATH_MAX) return std::unexpected(torn);
    std::string path(entry.p_filesz, '\0');
    if (!read_at(path.data(), path.size(), static_cast<off_t>(entry.p_offset)) || path.back() != '\0') {
      return std::unexpected(torn);
    }
    path.pop_back();
    if (path.find('\0') != std::string::npos || path.front() != '/') return std::unexpected(torn);
    return std::optional(path);
  }
  return std::optional<std::string>();
}

std::expected<void, IoError> apply(const Plan& plan) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(failed("no_new_privs", errno));
  // The mounts come first: a Landlock domain forbids changing them.
  if (!plan.layers.user_namespace) return std::unexpected(missing("unprivileged user namespaces"));
  if (auto bound = bind_images_read_only(plan.images); !bound) return bound;
  if (!plan.layers.landlock || landlock_abi() < 1) return std::unexpected(missing("Landlock"));
  if (auto exec = execute_only({&plan.program, plan.interpreter ? &*plan.interpreter : nullptr}); !exec) return exec;
  if (!plan.layers.seccomp) return std::unexpected(missing("seccomp filters"));
  return no_fork_no_signals();
}

}  // namespace common::containment
