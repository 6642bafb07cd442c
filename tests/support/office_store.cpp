// Drives the office store from the command line, so tests can open files made by the sqlite3 shell,
// compare the read-outs with outside code and kill a writer in the middle of its work.
//
//   office_store open DB                       opens (creating or upgrading) DB; silent on success
//   office_store events DB AFTER LIMIT         one feed page
//   office_store export DB TEAM                the team's export document
//   office_store retain DB TEAM NOW            the retention result
//   office_store report-facts DB TEAM [DAY]    the facts of the team (of one workday)
//   office_store records DB TEAM SEARCH [MEETING KIND BEFORE LIMIT]
//                                              the journal search; "-" leaves a filter out
//   (the work-rule commands: tests/support/office_rules_commands.h)
//   office_store put-job DB ID INSTRUCTION     stores the queued job ID of team "team-put" with that
//                                              instruction (its bytes as given); silent on success
//   office_store write-loop DB N               N commands, each one transaction of ten entity puts
//                                              and two new journal records; prints "committed K"
//                                              after each commit
//
// Results are canonical JSON on one line. A failing operation prints its error text and exits 1;
// bad usage exits 2.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/readouts.h"
#include "server/office/store.h"
#include "tests/support/office_rules_commands.h"

namespace {

namespace json = common::json;
namespace office = common::office;
namespace operations = server::office::operations;
using server::office::store::Store;

bool read_u64(const std::string& text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

int print(const std::expected<json::Value, std::string>& result) {
  if (!result) {
    std::cout << result.error() << '\n';
    return 1;
  }
  std::cout << json::write_canonical(*result) << '\n';
  return 0;
}

int usage() {
  std::cerr << "usage: office_store open DB | events DB AFTER LIMIT | export DB TEAM | retain DB TEAM NOW | "
               "report-facts DB TEAM [DAY] | records DB TEAM SEARCH [MEETING KIND BEFORE LIMIT] | "
               "put-job DB ID INSTRUCTION | write-loop DB N\n";
  return 2;
}

// Command K of the write loop: ten jobs "job-K-0".."job-K-9" and two records "rec-K-0", "rec-K-1",
// all of team "team-loop".
std::expected<void, std::string> one_command(Store& store, std::uint64_t k) {
  return store.transaction([&](Store& s) -> std::expected<void, std::string> {
    for (int i = 0; i < 10; ++i) {
      office::Job job;
      job.id = "job-" + std::to_string(k) + "-" + std::to_string(i);
      job.occurrence_key = job.id;
      job.team_id = "team-loop";
      job.member_id = "m1";
      job.kind = "task";
      job.status = "queued";
      job.instruction = std::string(512, 'x');
      job.due_at = k;
      job.workday_id = "day-" + std::to_string(k);
      if (auto ok = s.put("job", job.id, job.team_id, job.status, job.due_at, job.occurrence_key, job); !ok) {
        return ok;
      }
    }
    for (int i = 0; i < 2; ++i) {
      office::Record record;
      record.id = "rec-" + std::to_string(k) + "-" + std::to_string(i);
      record.team_id = "team-loop";
      record.job_id = "job-" + std::to_string(k) + "-0";
      record.kind = "progress";
      record.timestamp = k;
      record.content = "step " + std::to_string(i);
      if (auto ok = s.append(record); !ok) return ok;
    }
    return {};
  });
}

int write_loop(Store& store, std::uint64_t n) {
  for (std::uint64_t k = 1; k <= n; ++k) {
    if (auto ok = one_command(store, k); !ok) {
      std::cout << ok.error() << std::endl;
      return 1;
    }
    std::cout << "committed " << k << std::endl;  // flushed: the test trusts every line it read
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto handled = office_rules_commands::run(args)) return *handled;  // the work-rule commands
  if (args.size() < 2) return usage();
  const std::string& command = args[0];
  auto store = Store::open(args[1]);
  if (!store) {
    std::cout << store.error() << '\n';
    return 1;
  }

  if (command == "open" && args.size() == 2) return 0;
  if (command == "events" && args.size() == 4) {
    std::uint64_t after = 0, limit = 0;
    if (!read_u64(args[2], after) || !read_u64(args[3], limit)) return usage();
    return print(operations::events(store->db(), after, limit));
  }
  if (command == "export" && args.size() == 3) return print(operations::export_team(*store, args[2]));
  if (command == "retain" && args.size() == 4) {
    std::uint64_t now = 0;
    if (!read_u64(args[3], now)) return usage();
    return print(operations::retain(*store, args[2], now));
  }
  if (command == "report-facts" && (args.size() == 3 || args.size() == 4)) {
    std::optional<std::string_view> day;
    if (args.size() == 4) day = args[3];
    return print(operations::report_facts(*store, args[2], day));
  }
  if (command == "records" && (args.size() == 4 || args.size() == 8)) {
    std::optional<std::string_view> meeting, kind;
    std::optional<std::uint64_t> before;
    std::uint64_t limit = 200;
    if (args.size() == 8) {
      if (args[4] != "-") meeting = args[4];
      if (args[5] != "-") kind = args[5];
      if (args[6] != "-") {
        before.emplace();
        if (!read_u64(args[6], *before)) return usage();
      }
      if (!read_u64(args[7], limit)) return usage();
    }
    auto found = store->records_filtered(args[2], meeting, kind, args[3], before, limit);
    if (!found) {
      std::cout << found.error() << '\n';
      return 1;
    }
    std::cout << json::write_canonical(office::to_value(*found)) << '\n';
    return 0;
  }
  if (command == "put-job" && args.size() == 4) {
    office::Job job;
    job.id = args[2];
    job.occurrence_key = job.id;
    job.team_id = "team-put";
    job.member_id = "m1";
    job.kind = "task";
    job.status = "queued";
    job.instruction = args[3];
    if (auto put = store->put("job", job.id, job.team_id, job.status, job.due_at, job.occurrence_key, job); !put) {
      std::cout << put.error() << '\n';
      return 1;
    }
    return 0;
  }
  if (command == "write-loop" && args.size() == 3) {
    std::uint64_t n = 0;
    if (!read_u64(args[2], n)) return usage();
    return write_loop(*store, n);
  }
  return usage();
}
