#pragma once

// The work-rule commands of the office_store test program, so tests can drive the provider probe,
// the coordinator's clock helpers, the fallback report and meeting creation from outside:
//
//   office_store probe PROGRAM [ARG...]          the probe's trimmed output, or its error and exit 1
//   office_store budget-date NOW                 a Team as JSON on standard input; the office date
//   office_store next-open NOW                   the same; the instant, or "none"
//   office_store fallback-report DB TEAM WORKDAY|- REASON NOW
//                                                writes the report once; prints the review as JSON
//   office_store meeting DB TEAM owner|member:ID NOW [JOB]
//                                                a MeetingDraft as JSON on standard input; the
//                                                stored meeting as JSON, or the refusal and exit 1;
//                                                with JOB, as a follow-up of that stored job
//
// Bad usage exits 2.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/coordinator_clock.h"
#include "server/office/coordinator_work.h"
#include "server/office/lineage.h"
#include "server/office/meeting.h"
#include "server/office/providers.h"
#include "server/office/store.h"

namespace office_rules_commands {

inline bool read_number(const std::string& text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

template <class R>
std::optional<R> read_stdin() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto parsed = common::office::read_text<R>(text);
  if (!parsed) {
    std::cout << parsed.error().to_string() << '\n';
    return std::nullopt;
  }
  return std::move(*parsed);
}

inline int answer(const std::expected<std::string, std::string>& result) {
  if (!result) {
    std::cout << result.error() << '\n';
    return 1;
  }
  std::cout << *result << '\n';
  return 0;
}

inline int usage() {
  std::cerr << "usage: office_store probe PROGRAM [ARG...] | budget-date NOW | next-open NOW | "
               "fallback-report DB TEAM WORKDAY|- REASON NOW | meeting DB TEAM owner|member:ID NOW [JOB]\n";
  return 2;
}

/// Runs one of the commands above; none when `args` names another command.
inline std::optional<int> run(const std::vector<std::string>& args) {
  namespace office = server::office;
  using office::store::Store;
  if (args.empty()) return std::nullopt;
  const std::string& command = args[0];

  if (command == "probe") {
    if (args.size() < 2) return usage();
    return answer(office::providers::probe(args[1], std::vector<std::string>(args.begin() + 2, args.end()), false));
  }

  if (command == "budget-date" || command == "next-open") {
    std::uint64_t now = 0;
    if (args.size() != 2 || !read_number(args[1], now)) return usage();
    auto team = read_stdin<common::office::Team>();
    if (!team) return 1;
    if (command == "budget-date") return answer(office::coordinator::budget_date(*team, now));
    auto open = office::coordinator::next_open(*team, now);
    if (!open) return answer(std::unexpected(open.error()));
    return answer(*open ? std::to_string(**open) : std::string("none"));
  }

  if (command == "fallback-report") {
    std::uint64_t now = 0;
    if (args.size() != 6 || !read_number(args[5], now)) return usage();
    auto store = Store::open(args[1]);
    if (!store) return answer(std::unexpected(store.error()));
    const std::string& team = args[2];
    std::optional<std::string_view> workday;
    if (args[3] != "-") workday = args[3];
    auto written = store->transaction(
        [&](Store& s) { return office::coordinator::fallback_report(s, team, workday, args[4], now); });
    if (!written) return answer(std::unexpected(written.error()));
    auto review = store->get<common::office::Review>(
        "review", "fallback-report:" + team + ":" + std::string(workday.value_or("manual")));
    if (!review) return answer(std::unexpected(review.error()));
    return answer(common::office::payload(*review));
  }

  if (command == "meeting") {
    std::uint64_t now = 0;
    if ((args.size() != 5 && args.size() != 6) || !read_number(args[4], now)) return usage();
    std::optional<office::Actor> actor;
    if (args[3] == "owner") actor = office::Actor::owner();
    else if (args[3].starts_with("member:")) actor = office::Actor::member(args[3].substr(7));
    else return usage();
    auto draft = read_stdin<common::office::MeetingDraft>();
    if (!draft) return 1;
    auto store = Store::open(args[1]);
    if (!store) return answer(std::unexpected(store.error()));
    auto team = store->get<common::office::Team>("team", args[2]);
    if (!team) return answer(std::unexpected(team.error()));
    std::optional<common::office::Job> from;
    if (args.size() == 6) {
      auto job = store->get<common::office::Job>("job", args[5]);
      if (!job) return answer(std::unexpected(job.error()));
      from = std::move(*job);
    }
    auto made = store->transaction([&](Store& s) {
      if (from) return office::operations::meeting_from(s, *team, *draft, std::nullopt, *actor, now, *from);
      return office::create_meeting(s, *team, *draft, std::nullopt, *actor, now);
    });
    if (!made) return answer(std::unexpected(made.error()));
    return answer(common::office::payload(*made));
  }
  return std::nullopt;
}

}  // namespace office_rules_commands
