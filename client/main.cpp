#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/admission_token.h"
#include "client/startup.h"
#include "common/process.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // One allocator arena for the whole process. The session's work moves from one runtime thread
  // to the next (one per processor), and with an arena per thread each would keep, for good,
  // the pages of the largest frames it once parsed: the footprint would climb with the
  // channel's traffic to many times what the session keeps. The client allocates little and
  // seldom at once on several threads, so one arena costs it nothing it would notice.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  // A child that closes its end of a pipe must not end the client (children get the default back).
  common::process::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  client::hide_admission_tokens(argc, argv);
  const int status = client::main(args);
  std::fflush(stdout);
  // An explicit exit, so that nothing still running (a blocked standard-input reader) can hold
  // the process open.
  std::_Exit(status);
}
