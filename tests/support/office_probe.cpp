// Drives the office calendar and the schedule preview from the command line, so tests can compare
// them with outside time-zone code and with sha256sum.
//
//   office_probe resolve ZONE YYYY-MM-DD HH:MM   the instant, or the error text
//   office_probe local ZONE MS                   "YYYY-MM-DD HH:MM:SS.mmm" of the instant, or the error
//   office_probe batch                           one "resolve ..." or "local ..." request a line on
//                                                standard input, one answer a line
//   office_probe window YYYY-MM-DD               these three read a schedule as JSON on standard
//   office_probe validate                        input and print one line: canonical JSON, "none",
//   office_probe preview NOW_MS                  "ok" or the error text
//   office_probe request [CONTENT-TYPE]          reads a command body on standard input as the
//                                                command route does (the content type defaults to
//                                                "application/json"): the request's canonical
//                                                text, or "<status> <text>" and exit 1
//
// A schedule that cannot be read prints the reader's error and exits 1; bad usage exits 2.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/office/request.h"
#include "common/office/team.h"
#include "server/office/calendar.h"
#include "server/office/preview.h"
#include "server/office/schedule_view.h"

namespace {

namespace json = common::json;
namespace calendar = server::office::calendar;
using server::office::Schedule;

bool read_stdin_schedule(Schedule& out) {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto parsed = common::office::read_text<Schedule>(text);
  if (!parsed) {
    std::cout << parsed.error().to_string() << '\n';
    return false;
  }
  out = std::move(*parsed);
  return true;
}

bool read_i64(const std::string& text, std::int64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::string resolve(const std::string& zone, const std::string& day_text, const std::string& clock_text) {
  const auto day = calendar::date(day_text);
  if (!day) return day.error();
  const auto clock = calendar::time(clock_text);
  if (!clock) return clock.error();
  const auto instant = calendar::resolve_in(zone, *day, *clock);
  return instant ? std::to_string(*instant) : instant.error();
}

std::string local(const std::string& zone, const std::string& ms_text) {
  std::int64_t ms = 0;
  if (!read_i64(ms_text, ms)) return "bad instant";
  const auto day = calendar::local_date_in(zone, ms);
  if (!day) return day.error();
  const auto clock = calendar::local_clock_in(zone, ms);
  if (!clock) return clock.error();
  const std::int64_t c = clock->count();
  return fmt::format("{} {:02}:{:02}:{:02}.{:03}", calendar::format_date(*day), c / 3'600'000, c / 60'000 % 60,
                     c / 1000 % 60, c % 1000);
}

// One batch request line: "resolve ZONE DATE CLOCK" or "local ZONE MS".
std::string answer(const std::string& line) {
  std::istringstream words(line);
  std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  if (w.size() == 4 && w[0] == "resolve") return resolve(w[1], w[2], w[3]);
  if (w.size() == 3 && w[0] == "local") return local(w[1], w[2]);
  return "bad request";
}

int usage() {
  std::cerr << "usage: office_probe resolve ZONE DATE CLOCK | local ZONE MS | batch | window DATE | validate | "
               "preview NOW_MS | request [CONTENT-TYPE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& command = args[0];

  if (command == "resolve" && args.size() == 4) {
    std::cout << resolve(args[1], args[2], args[3]) << '\n';
    return 0;
  }
  if (command == "local" && args.size() == 3) {
    std::cout << local(args[1], args[2]) << '\n';
    return 0;
  }
  if (command == "batch" && args.size() == 1) {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << answer(line) << '\n';
    return 0;
  }

  if (command == "window" && args.size() == 2) {
    const auto day = calendar::date(args[1]);
    if (!day) {
      std::cout << day.error() << '\n';
      return 0;
    }
    Schedule schedule;
    if (!read_stdin_schedule(schedule)) return 1;
    const auto w = calendar::window(schedule, *day);
    if (!w) {
      std::cout << w.error() << '\n';
    } else if (!*w) {
      std::cout << "none\n";
    } else {
      json::Value out = json::Value::object();
      out.add("starts_at", (*w)->starts_at);
      out.add("closes_at", (*w)->closes_at);
      out.add("reports_at", (*w)->reports_at);
      std::cout << json::write_canonical(out) << '\n';
    }
    return 0;
  }
  if (command == "validate" && args.size() == 1) {
    Schedule schedule;
    if (!read_stdin_schedule(schedule)) return 1;
    const auto ok = calendar::validate(schedule);
    std::cout << (ok ? std::string("ok") : ok.error()) << '\n';
    return 0;
  }
  if (command == "preview" && args.size() == 2) {
    std::int64_t now = 0;
    if (!read_i64(args[1], now)) return usage();
    Schedule schedule;
    if (!read_stdin_schedule(schedule)) return 1;
    const auto p = server::office::operations::preview(schedule, now);
    std::cout << (p ? json::write_canonical(*p) : p.error()) << '\n';
    return 0;
  }
  if (command == "request" && args.size() <= 2) {
    const std::string body{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const std::string type = args.size() == 2 ? args[1] : "application/json";
    const auto request = common::office::read_command_body(type, common::office::ReceivedBody(body));
    if (!request) {
      std::cout << request.error().status << ' ' << request.error().text << '\n';
      return 1;
    }
    std::cout << common::office::canonical_text(*request) << '\n';
    return 0;
  }
  return usage();
}
