#pragma once

// The office work records' commands of the office_record harness:
//
//   read KIND [--tree]        standard input read as KIND; prints the canonical text, or the
//                             reader's error text and exits 1. With --tree the text is parsed first
//                             and the record read from the parsed value.
//   compact task              the compact bytes of the task on standard input (no newline added)
//   hash task                 their SHA-256, one line
//   projection ROLE ATTEMPTS  the chat task made of the task on standard input, as chat JSON
//   facts failures|tasks|meetings CAP
//                             the facts entries of a JSON array of job, task or meeting payloads
//   facts dissent CAP [JOB_ID ...]
//                             the dissent entries of a JSON array of written log entries; job ids
//                             given make it a report of one workday whose jobs they are
//   facts approval|source     the facts entry of one payload
//
// KIND is one of `work_kinds`. A payload that does not read prints the reader's error and exits 1;
// bad usage exits 2.

#include <charconv>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/message.h"
#include "common/office/work.h"

namespace office_record_work {

namespace json = common::json;
namespace office = common::office;

inline std::string standard_input() {
  return std::string{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
}

/// Reads `text` as R (from the text, or from its parsed value when `tree`).
template <class R>
std::expected<R, json::ParseError> read_record(const std::string& text, bool tree) {
  if (!tree) return office::read_text<R>(text);
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return office::read_value<R>(*parsed);
}

template <class R>
int read_and_print(const std::string& text, bool tree) {
  auto record = read_record<R>(text, tree);
  if (!record) {
    std::cout << record.error().to_string() << '\n';
    return 1;
  }
  std::cout << json::write_canonical(office::to_value(*record)) << '\n';
  return 0;
}

struct WorkKind {
  std::string_view name;
  int (*read)(const std::string& text, bool tree);
};

/// The kinds `read` takes.
inline constexpr WorkKind work_kinds[] = {
    {"job", &read_and_print<office::Job>},
    {"task", &read_and_print<office::OfficeTask>},
    {"acceptance", &read_and_print<office::Acceptance>},
    {"meeting_draft", &read_and_print<office::MeetingDraft>},
    {"meeting", &read_and_print<office::Meeting>},
    {"review", &read_and_print<office::Review>},
    {"approval", &read_and_print<office::Approval>},
    {"source", &read_and_print<office::Source>},
    {"artifact", &read_and_print<office::Artifact>},
};

inline const WorkKind* find_work_kind(std::string_view name) {
  for (const WorkKind& k : work_kinds)
    if (k.name == name) return &k;
  return nullptr;
}

inline std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A JSON array of payloads read as R each (from the parsed tree).
template <class R>
std::expected<std::vector<R>, std::string> read_payloads(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_array()) return std::unexpected(std::string("expected an array of payloads"));
  std::vector<R> out;
  for (const json::Value& v : parsed->as_array()) {
    auto r = office::read_value<R>(v);
    if (!r) return std::unexpected(r.error().to_string());
    out.push_back(std::move(*r));
  }
  return out;
}

// A log entry in its written form: every key present, nothing else (only this harness reads
// that form; the office builds entries from its log rows).
inline std::expected<office::Record, std::string> record_from(const json::Value& v) {
  auto r = json::read<office::Record>(v);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

template <class R>
int print_list_facts(const std::string& input, std::size_t cap, json::Value (*facts)(std::span<const R>, std::size_t)) {
  auto records = read_payloads<R>(input);
  if (!records) {
    std::cout << records.error() << '\n';
    return 1;
  }
  std::cout << json::write_canonical(facts(*records, cap)) << '\n';
  return 0;
}

template <class R>
int print_one_facts(const std::string& input, json::Value (*facts)(const R&)) {
  auto record = office::read_text<R>(input);
  if (!record) {
    std::cout << record.error().to_string() << '\n';
    return 1;
  }
  std::cout << json::write_canonical(facts(*record)) << '\n';
  return 0;
}

inline int facts(std::span<const std::string_view> args) {
  const std::string_view what = args[0];
  if (what == "approval" && args.size() == 1) return print_one_facts(standard_input(), &office::approval_facts);
  if (what == "source" && args.size() == 1) return print_one_facts(standard_input(), &office::source_facts);
  if (args.size() < 2) return 2;
  const auto cap = parse_count(args[1]);
  if (!cap) return 2;
  if (what == "failures" && args.size() == 2)
    return print_list_facts<office::Job>(standard_input(), *cap, &office::failure_facts);
  if (what == "tasks" && args.size() == 2)
    return print_list_facts<office::OfficeTask>(standard_input(), *cap, &office::task_facts);
  if (what == "meetings" && args.size() == 2)
    return print_list_facts<office::Meeting>(standard_input(), *cap, &office::meeting_facts);
  if (what != "dissent") return 2;
  auto parsed = json::parse(standard_input());
  if (!parsed || !parsed->is_array()) {
    std::cout << "expected an array of log entries\n";
    return 1;
  }
  std::vector<office::Record> entries;
  for (const json::Value& v : parsed->as_array()) {
    auto r = record_from(v);
    if (!r) {
      std::cout << r.error() << '\n';
      return 1;
    }
    entries.push_back(std::move(*r));
  }
  std::optional<std::vector<std::string>> job_ids;
  if (args.size() > 2) job_ids.emplace(args.begin() + 2, args.end());
  std::optional<std::span<const std::string>> ids;
  if (job_ids) ids = std::span<const std::string>(*job_ids);
  std::cout << json::write_canonical(office::dissent_facts(entries, ids, *cap)) << '\n';
  return 0;
}

/// The exit status of one of the commands above (`args` without the program name), or none when
/// `args` is none of them.
inline std::optional<int> run(std::span<const std::string_view> args) {
  if (args.empty()) return std::nullopt;
  const std::string_view command = args[0];
  if (command == "read" && (args.size() == 2 || (args.size() == 3 && args[2] == "--tree"))) {
    const WorkKind* kind = find_work_kind(args[1]);
    if (!kind) return std::nullopt;
    return kind->read(standard_input(), args.size() == 3);
  }
  if ((command == "compact" || command == "hash") && args.size() == 2 && args[1] == "task") {
    auto task = office::read_text<office::OfficeTask>(standard_input());
    if (!task) {
      std::cout << task.error().to_string() << '\n';
      return 1;
    }
    if (command == "compact") {
      std::cout << office::compact(*task);
    } else {
      std::cout << office::compact_digest(*task) << '\n';
    }
    return 0;
  }
  if (command == "projection" && args.size() == 3) {
    const auto attempts = parse_count(args[2]);
    if (!attempts) return 2;
    auto task = office::read_text<office::OfficeTask>(standard_input());
    if (!task) {
      std::cout << task.error().to_string() << '\n';
      return 1;
    }
    std::cout << common::message::write(office::task_projection(*task, args[1], *attempts)) << '\n';
    return 0;
  }
  if (command == "facts" && args.size() >= 2) return facts(args.subspan(1));
  return std::nullopt;
}

}  // namespace office_record_work
