// Drives the office records from the command line, so tests (and reviewers) can feed them payloads
// and compare the results with outside JSON code and with sha256sum. The commands of the work
// records are listed in office_record_work.h. Bad usage exits 2.

#include <iostream>
#include <string_view>
#include <vector>

#include "tests/support/office_record_work.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (auto status = office_record_work::run(args)) return *status;
  std::cerr << "usage: office_record read KIND [--tree] | compact task | hash task | projection ROLE ATTEMPTS |"
               " facts failures|tasks|meetings CAP | facts dissent CAP [JOB_ID ...] | facts approval|source\n";
  return 2;
}
