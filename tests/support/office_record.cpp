// Drives the office team records from the command line, so tests (and reviewers) can feed them
// payloads and compare the results with outside JSON code and with sha256sum.
//
//   office_record read KIND [--tree]   reads standard input as KIND; prints the canonical text, or
//                                      the reader's error text and exits 1. With --tree the text
//                                      is parsed first and the record read from the parsed value.
//   office_record compact schedule     the compact bytes of the schedule on standard input (no
//                                      newline added)
//   office_record hash schedule        their SHA-256, one line
//   office_record default KIND         the canonical text of the default team, schedule or policy
//
// KIND is one of team, member, work_template, schedule, schedule_exception, workday, limits,
// policy, retention, guest_grant, guest_invitation, or one of the work records' kinds. The work
// records' commands are listed in office_record_work.h. Bad usage exits 2.

#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/office/team.h"
#include "tests/support/office_record_work.h"

namespace {

namespace json = common::json;
namespace office = common::office;

struct Input {
  std::string text;
  bool tree = false;
};

// Prints what reading `input` as R gives; the exit status.
template <class R>
int read_and_print(const Input& input) {
  std::expected<R, json::ParseError> record;
  if (input.tree) {
    auto parsed = json::parse(input.text);
    if (!parsed) {
      std::cout << parsed.error().to_string() << '\n';
      return 1;
    }
    record = office::read_value<R>(*parsed);
  } else {
    record = office::read_text<R>(input.text);
  }
  if (!record) {
    std::cout << record.error().to_string() << '\n';
    return 1;
  }
  std::cout << office::payload(*record) << '\n';
  return 0;
}

std::optional<int> read_kind(std::string_view kind, const Input& input) {
  if (kind == "team") return read_and_print<office::Team>(input);
  if (kind == "member") return read_and_print<office::Member>(input);
  if (kind == "work_template") return read_and_print<office::WorkTemplate>(input);
  if (kind == "schedule") return read_and_print<office::Schedule>(input);
  if (kind == "schedule_exception") return read_and_print<office::ScheduleException>(input);
  if (kind == "workday") return read_and_print<office::Workday>(input);
  if (kind == "limits") return read_and_print<office::Limits>(input);
  if (kind == "policy") return read_and_print<office::OfficePolicy>(input);
  if (kind == "retention") return read_and_print<office::RetentionPolicy>(input);
  if (kind == "guest_grant") return read_and_print<office::GuestGrant>(input);
  if (kind == "guest_invitation") return read_and_print<office::GuestInvitation>(input);
  return std::nullopt;
}

std::string standard_input() {
  return std::string{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
}

int usage() {
  std::cerr << "usage: office_record read KIND [--tree] | compact schedule | hash schedule |"
               " default team|schedule|policy | compact task | hash task | projection ROLE ATTEMPTS |"
               " facts failures|tasks|meetings CAP | facts dissent CAP [JOB_ID ...] | facts approval|source\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (auto status = office_record_work::run(args)) return *status;
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const std::string_view kind = argv[2];

  if (command == "read" && (argc == 3 || (argc == 4 && std::string_view(argv[3]) == "--tree"))) {
    const Input input{standard_input(), argc == 4};
    const auto status = read_kind(kind, input);
    return status ? *status : usage();
  }
  if ((command == "compact" || command == "hash") && kind == "schedule" && argc == 3) {
    auto schedule = office::read_text<office::Schedule>(standard_input());
    if (!schedule) {
      std::cout << schedule.error().to_string() << '\n';
      return 1;
    }
    if (command == "compact") {
      std::cout << office::compact(*schedule);
    } else {
      std::cout << office::compact_digest(*schedule) << '\n';
    }
    return 0;
  }
  if (command == "default" && argc == 3) {
    if (kind == "team") {
      std::cout << office::payload(office::Team::default_()) << '\n';
    } else if (kind == "schedule") {
      std::cout << office::payload(office::Schedule::default_()) << '\n';
    } else if (kind == "policy") {
      std::cout << office::payload(office::OfficePolicy::default_()) << '\n';
    } else {
      return usage();
    }
    return 0;
  }
  return usage();
}
