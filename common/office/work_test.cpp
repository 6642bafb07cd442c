/*
 * Checks how office records are read from JSON, written back, and turned into the forms that other
 * code consumes. The fixture tests run stored payloads through both the text reader and the tree
 * reader, comparing canonical text on success and error strings on failure. The later tests load a
 * fixture or fill a record by hand, change some fields, and compare exact output: the compact
 * bytes and their digest, the chat task projection, and the capped fact lists. Expected texts are
 * compared byte for byte, so a change in key order, escaping or null handling shows up here. The
 * tests share no mutable state and can run in any order.
 */
#include "common/office/work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/unicode.h"
#include "tests/support/record_fixtures.h"

namespace office = common::office;
namespace json = common::json;
namespace message = common::message;
namespace fs = std::filesystem;
using tests::support::chomp;
using tests::support::fixtures_of;
using tests::support::slurp;
using tests::support::tree_error;

namespace {

// Built from the source directory macro, so the tests find their data whatever the working
// directory is. A case is a `.json` payload beside either a `.out` file (expected text) or an
// `.error` file (expected message).
const fs::path fixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "office" / "work";

// Goes through to_value and the canonical writer, which sorts object keys. Two records that differ
// just in the key order of a nested JSON value therefore give the same text, which makes this a
// looser comparison than ==.
template <class R>
std::string canonical(const R& record) {
  return json::write_canonical(office::to_value(record));
}

// Reads every fixture of `kind` as R from its text and from its tree; a record that reads must
// give the expected canonical text and read back equal from that text and from its value, a
// record that fails must give the expected error and no record. Counts both outcomes.
template <class R>
void check_fixtures(const std::string& kind) {
  const auto names = fixtures_of(fixtures, kind);
  int read = 0, refused = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string payload = slurp(fixtures / (name + ".json"));
    const auto from_text = office::read_text<R>(payload);
    const auto parsed = json::parse(payload);
    // The presence of a `.out` file decides which outcome is demanded. A payload without one must
    // be refused and needs an `.error` file.
    if (fs::exists(fixtures / (name + ".out"))) {
      ++read;
      // ASSERT leaves the whole function, so a failure here also skips the remaining fixtures of
      // this kind and the two count checks at the end. It has to come before the dereference
      // below, which needs a record.
      ASSERT_TRUE(from_text) << from_text.error().to_string();
      // The canonical text has no final newline but the stored file ends in one, so it is added
      // before comparing.
      EXPECT_EQ(canonical(*from_text) + "\n", slurp(fixtures / (name + ".out")));
      ASSERT_TRUE(parsed);
      const auto from_tree = office::read_value<R>(*parsed);
      ASSERT_TRUE(from_tree) << from_tree.error().to_string();
      EXPECT_EQ(*from_tree, *from_text);
      // The written form reads back to the same record. (An approval's payload comes back with its
      // object keys sorted, which its == tells apart, so the comparison is by written text, and the
      // written form must then read back exactly equal to itself.)
      const auto again = office::read_text<R>(canonical(*from_text));
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(canonical(*again), canonical(*from_text));
      const auto twice = office::read_text<R>(canonical(*again));
      ASSERT_TRUE(twice) << twice.error().to_string();
      EXPECT_EQ(*twice, *again);
      // This round trip goes from value to record without passing through sorted text, so a nested
      // payload keeps its key order and exact equality can be demanded directly.
      const auto again_tree = office::read_value<R>(office::to_value(*from_text));
      ASSERT_TRUE(again_tree) << again_tree.error().to_string();
      EXPECT_EQ(*again_tree, *from_text);
    } else {
      ++refused;
      const std::string expected = chomp(slurp(fixtures / (name + ".error")));
      ASSERT_FALSE(from_text) << canonical(*from_text);
      EXPECT_EQ(from_text.error().to_string(), expected);
      std::string tree;
      // Text that is not JSON at all yields no tree to read, so the parser's own error stands in
      // for the tree reader's.
      if (!parsed) {
        tree = parsed.error().to_string();
      } else {
        const auto from_tree = office::read_value<R>(*parsed);
        ASSERT_FALSE(from_tree) << canonical(*from_tree);
        tree = from_tree.error().to_string();
      }
      // The tree route has its own expected message, because a tree carries no text positions and
      // its errors can be worded differently from those of the text route.
      EXPECT_EQ(tree, tree_error(fixtures, name, expected, payload));
    }
  }
  // Without these two checks, a missing directory or a misspelled kind would give an empty name
  // list and the test would pass having compared nothing. A new kind needs at least one accepted
  // and one refused fixture.
  EXPECT_GT(read, 0) << kind;
  EXPECT_GT(refused, 0) << kind;
}

TEST(OfficeWorkFixtures, Jobs) { check_fixtures<office::Job>("job"); }
TEST(OfficeWorkFixtures, Tasks) { check_fixtures<office::OfficeTask>("task"); }
TEST(OfficeWorkFixtures, Acceptances) { check_fixtures<office::Acceptance>("acceptance"); }
TEST(OfficeWorkFixtures, MeetingDrafts) { check_fixtures<office::MeetingDraft>("meeting_draft"); }
TEST(OfficeWorkFixtures, Meetings) { check_fixtures<office::Meeting>("meeting"); }
TEST(OfficeWorkFixtures, Reviews) { check_fixtures<office::Review>("review"); }
TEST(OfficeWorkFixtures, Approvals) { check_fixtures<office::Approval>("approval"); }
TEST(OfficeWorkFixtures, Sources) { check_fixtures<office::Source>("source"); }
TEST(OfficeWorkFixtures, Artifacts) { check_fixtures<office::Artifact>("artifact"); }

// Loads one record for the hand-written tests. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value; on failure the test is marked failed and goes on with a default
// record, so later mismatches may just be consequences. The error is read only when the check
// fails, since the streamed message is not evaluated otherwise.
template <class R>
R fixture(const std::string& name) {
  auto r = office::read_text<R>(slurp(fixtures / (name + ".json")));
  EXPECT_TRUE(r) << name << ": " << r.error().to_string();
  return r ? *r : R{};
}

TEST(OfficeWorkRecords, AbsentOptionalsReadAsNoneAndAreWrittenAsNull) {
  const auto job = fixture<office::Job>("job-stored-without-optionals");
  // The flags are joined with ||, so a single one being present fails the check, without telling
  // which.
  EXPECT_FALSE(job.usage || job.profile_revision || job.duration_ms || job.started_at);
  const json::Value v = office::to_value(job);
  // The count includes the absent fields: the writer must not drop a key because its value is
  // missing. Adding a field to the job record means raising this number.
  ASSERT_EQ(v.size(), 23u);
  for (const char* key : {"usage", "profile_revision", "duration_ms", "started_at", "workday_id"}) {
    ASSERT_NE(v.find(key), nullptr) << key;
    EXPECT_TRUE(v.find(key)->is_null()) << key;
  }
  EXPECT_EQ(job, fixture<office::Job>("job-started-null"));
}

TEST(OfficeWorkRecords, ApprovalPayloadNullIsAValue) {
  const auto approval = fixture<office::Approval>("approval-payload-null");
  // The payload is itself a JSON value, so null is held as a value of that type.
  EXPECT_TRUE(approval.payload.is_null());
  const json::Value v = office::to_value(approval);
  ASSERT_NE(v.find("payload"), nullptr);
  EXPECT_TRUE(v.find("payload")->is_null());
  // A float in a payload stays a float: 2.5 is not cut to 2 and 1.0 is not read as 1.
  auto floats = office::read_text<office::Approval>(
      R"(["a","t",null,"op",[1.0,2.5],"h",null,0,"r",[],"pending",0,0,null,null,null])");
  // The record is given here as an array whose elements are matched to fields by position; the
  // fifth element, [1.0,2.5], is the payload.
  ASSERT_TRUE(floats) << floats.error().to_string();
  const json::Value written = office::to_value(*floats);
  EXPECT_EQ(json::write_canonical(*written.find("payload")), "[1.0,2.5]");
}

TEST(OfficeWorkRecords, MeetingDraftDefaultIsWhatAnEmptyObjectReads) {
  const auto empty = office::read_text<office::MeetingDraft>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, office::MeetingDraft::default_());
  // Ties the built-in default to a stored text as well, so changing a default in both the reader
  // and default_() still fails until the fixture is updated.
  EXPECT_EQ(canonical(office::MeetingDraft::default_()) + "\n", slurp(fixtures / "meeting_draft-empty.out"));
}

TEST(OfficeWorkRecords, InvitationReasonsAreSortedAndTheLaterRepeatWins) {
  const auto ordered = fixture<office::MeetingDraft>("meeting_draft-reasons-order");
  ASSERT_EQ(ordered.invitation_reasons.size(), 2u);
  // The first entry of the map is the smallest key, so iteration order does not depend on the
  // order in the payload.
  EXPECT_EQ(ordered.invitation_reasons.begin()->first, "m1");
  const auto repeated = fixture<office::MeetingDraft>("meeting_draft-reasons-repeated");
  ASSERT_EQ(repeated.invitation_reasons.size(), 1u);
  EXPECT_EQ(repeated.invitation_reasons.at("m1"), "last");
}

TEST(OfficeWorkRecords, MeetingDraftFromARequestValue) {
  // An office request's member: no position, and a 14th value is an invalid length.
  const json::Value fourteen = json::parse(slurp(fixtures / "meeting_draft-positional-fourteen.json")).value();
  ASSERT_EQ(fourteen.size(), 14u);
  const auto long_form = office::read_value<office::MeetingDraft>(fourteen);
  ASSERT_FALSE(long_form);
  EXPECT_EQ(long_form.error().to_string(), "invalid length 14, expected 13 elements in sequence");
  json::Value object = json::Value::object();
  // Leaving the key out is accepted, as the empty object test shows, but an explicit null is not:
  // a boolean with a default is still not an optional.
  object.add("restricted", json::Value());
  const auto null_bool = office::read_value<office::MeetingDraft>(object);
  ASSERT_FALSE(null_bool);
  EXPECT_EQ(null_bool.error().to_string(), "invalid type: null, expected a boolean");
}

TEST(OfficeWorkRecords, RecordWriterHasEveryKey) {
  office::Record r;
  r.seq = 42;
  r.id = "event-1";
  r.team_id = "team-1";
  r.kind = "dissent";
  r.content = "no";
  // Just five fields are set above, yet ten keys are expected: the unset optionals appear as null.
  // The keys are in sorted order because of the canonical writer.
  EXPECT_EQ(json::write_canonical(office::to_value(r)),
            R"({"attribution":null,"content":"no","id":"event-1","job_id":null,"kind":"dissent","meeting_id":null,)"
            R"("member_id":null,"seq":42,"team_id":"team-1","timestamp":null})");
  // The keys are given as type, then name, and expected back as name, then type: canonical writing
  // sorts nested objects too.
  r.attribution = json::parse(R"({"type":"ai","name":"Ada"})").value();
  r.timestamp = 7;
  r.job_id = "job-1";
  const json::Value v = office::to_value(r);
  EXPECT_EQ(json::write_canonical(*v.find("attribution")), R"({"name":"Ada","type":"ai"})");
  EXPECT_EQ(v.find("timestamp")->as_uint(), 7u);
  EXPECT_EQ(v.find("job_id")->as_string(), "job-1");
  const std::vector<office::Record> two{r, r};
  EXPECT_EQ(office::to_value(two).size(), 2u);
}

TEST(OfficeWorkRecords, ListWritersKeepOrder) {
  auto a = fixture<office::Job>("job-full");
  auto b = a;
  b.id = "job-2";
  // The list is deliberately not in id order, job-2 before job-1, so a writer that sorted its
  // input would fail the checks below.
  const std::vector<office::Job> jobs{b, a};
  const json::Value list = office::to_value(jobs);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.as_array()[0].find("id")->as_string(), "job-2");
  EXPECT_EQ(list.as_array()[1].find("id")->as_string(), "job-1");
  EXPECT_EQ(json::write_canonical(office::to_value(std::vector<office::Artifact>{})), "[]");
}

// ---------------------------------------------------------------------------------------------
// Compact form

office::OfficeTask full_task() { return fixture<office::OfficeTask>("task-full"); }

TEST(OfficeTaskCompact, FieldOrderWithAcceptanceFourteenth) {
  // Unlike canonical text, the compact form keeps a fixed field order instead of sorting keys. The
  // tab in the title becomes \t, while the two UTF-8 bytes of the accented letter are written
  // unescaped.
  const std::string bytes = office::compact(full_task());
  EXPECT_EQ(bytes,
            "{\"id\":\"task-1\",\"team_id\":\"team-1\",\"meeting_id\":\"meeting-1\",\"workday_id\":\"day-2\","
            "\"title\":\"Plan\\tit \xc3\xa9\",\"instruction\":\"Write the plan\",\"member_id\":\"m-1\","
            "\"status\":\"in_progress\",\"due_at\":1790000000000,\"result\":\"half\",\"verified\":true,"
            "\"created_at\":1789990000000,\"updated_at\":1789995000000,\"acceptance\":{\"criteria\":[\"tests pass\","
            "\"docs\"],\"evidence_ids\":[\"source-1\",\"event:4\"],\"check_status\":\"deterministic_checks_passed\","
            "\"review_status\":\"human_accepted\",\"reviewer\":\"owner\",\"note\":\"fine\","
            "\"reviewed_at\":1790000009000},\"dependencies\":[\"task-0\",\"task-00\"],\"priority\":5}");
  // The digest is the SHA-256 hex of exactly these bytes, so moving a field or changing an escape
  // changes the digest of an otherwise unchanged task.
  EXPECT_EQ(office::compact_digest(full_task()), common::digest::sha256_hex(bytes));
  // A task with little set still writes its keys: absent optionals become null, empty lists [],
  // empty texts "" and the priority 0. Leaving them out would change the bytes.
  office::OfficeTask bare = fixture<office::OfficeTask>("task-stored-without-defaults");
  EXPECT_NE(office::compact(bare).find(R"("meeting_id":null,"workday_id":null)"), std::string::npos);
  EXPECT_NE(office::compact(bare).find(R"("acceptance":{"criteria":[],"evidence_ids":[],"check_status":"","review_status":"","reviewer":null,"note":"","reviewed_at":null},"dependencies":[],"priority":0})"),
            std::string::npos);
}

TEST(OfficeTaskCompact, EqualTasksGiveEqualBytesAndEveryFieldCounts) {
  const office::OfficeTask base = full_task();
  // The second task is read afresh from the fixture, so equality rests on content and not on
  // sharing one object.
  EXPECT_EQ(office::compact(base), office::compact(full_task()));
  using Change = std::function<void(office::OfficeTask&)>;
  // One change for each field, with the nested acceptance split into its seven parts. A new field
  // needs an entry here, or its absence from the compact form goes unnoticed. The changes depend
  // on the full fixture: due_at must be present to be dereferenced, two evidence ids must exist to
  // be swapped, and verified must start as true for false to be a change.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"id", [](auto& t) { t.id += "x"; }},
      {"team_id", [](auto& t) { t.team_id += "x"; }},
      {"meeting_id", [](auto& t) { t.meeting_id.reset(); }},
      {"workday_id", [](auto& t) { t.workday_id = "day-3"; }},
      {"title", [](auto& t) { t.title += " "; }},
      {"instruction", [](auto& t) { t.instruction.clear(); }},
      {"member_id", [](auto& t) { t.member_id = "m-2"; }},
      {"status", [](auto& t) { t.status = "open"; }},
      {"due_at", [](auto& t) { *t.due_at += 1; }},
      {"result", [](auto& t) { t.result = ""; }},
      {"verified", [](auto& t) { t.verified = false; }},
      {"created_at", [](auto& t) { t.created_at += 1; }},
      {"updated_at", [](auto& t) { t.updated_at += 1; }},
      {"criteria", [](auto& t) { t.acceptance.criteria.pop_back(); }},
      {"evidence_ids", [](auto& t) { std::swap(t.acceptance.evidence_ids[0], t.acceptance.evidence_ids[1]); }},
      {"check_status", [](auto& t) { t.acceptance.check_status = "failed"; }},
      {"review_status", [](auto& t) { t.acceptance.review_status = "rejected"; }},
      {"reviewer", [](auto& t) { t.acceptance.reviewer.reset(); }},
      {"note", [](auto& t) { t.acceptance.note += "!"; }},
      {"reviewed_at", [](auto& t) { t.acceptance.reviewed_at = 0; }},
      {"dependencies", [](auto& t) { t.dependencies.push_back("task-9"); }},
      {"priority", [](auto& t) { t.priority = 4; }},
  };
  // Holds the bytes of the base and of the variants so far. Comparing with all of them also
  // catches two different changes that collapse into the same text, which a comparison with the
  // base alone would miss.
  std::vector<std::string> seen{office::compact(base)};
  for (const auto& [what, change] : changes) {
    // Works on a fresh copy so that changes do not pile up and a variant differs from the base in
    // one field.
    office::OfficeTask t = base;
    change(t);
    const std::string bytes = office::compact(t);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), bytes), 0) << what;
    EXPECT_NE(office::compact_digest(t), office::compact_digest(base)) << what;
    seen.push_back(bytes);
  }
}

TEST(OfficeTaskCompact, Escapes) {
  office::OfficeTask t;
  // The explicit length of 14 counts bytes, the accented letter being two of them. The NUL is
  // appended separately, making 15, and must come out as an escape rather than end the text.
  t.title = std::string("a\tb\"c\\d/e\x7f\x01\n\xc3\xa9", 14);
  t.title.push_back('\0');
  const std::string bytes = office::compact(t);
  // Tab, quote, backslash and newline get short escapes; the control bytes 0x01 and 0x00 get the
  // four-digit form. The slash, the byte 0x7f and UTF-8 text pass through unchanged.
  EXPECT_NE(bytes.find("\"title\":\"a\\tb\\\"c\\\\d/e\x7f\\u0001\\n\xc3\xa9\\u0000\""), std::string::npos) << bytes;
}

// ---------------------------------------------------------------------------------------------
// Projection

office::OfficeTask projection_task(const std::string& status, std::optional<std::string> result) {
  // The meeting id, the check status and the review status stay at their defaults, which the note
  // tests below rely on to see None and empty text.
  office::OfficeTask t;
  t.id = "task-1";
  t.team_id = "team-1";
  t.workday_id = "day-2";
  t.title = "Plan";
  t.instruction = "Write the plan";
  t.member_id = "m-1";
  t.status = status;
  t.result = std::move(result);
  t.updated_at = 1789995000000;
  t.verified = true;
  t.priority = 5;
  t.dependencies = {"task-0"};
  t.acceptance.criteria = {"c"};
  t.acceptance.note = "n";
  return t;
}

TEST(OfficeTaskProjection, StatusesClaimantsReasonsAndResults) {
  using S = message::TaskStatus;
  struct Case {
    const char* status;
    std::optional<std::string> result;
    S chat;
    std::optional<std::string> claimed_by;
    std::optional<std::string> blocked_reason;
  };
  // A claimant appears just for in_progress, and a reason just for blocked. For blocked, an absent
  // result gives the stock sentence, while an empty result is kept as an empty reason. Cancelled
  // and unknown words also map to Blocked, but without a reason, and matching is case-sensitive:
  // "Open" is treated as unknown.
  const std::vector<Case> cases = {
      {"open", std::nullopt, S::Open, std::nullopt, std::nullopt},
      {"open", "draft", S::Open, std::nullopt, std::nullopt},
      {"in_progress", std::nullopt, S::InProgress, "m-1", std::nullopt},
      {"reported_done", "done", S::Done, std::nullopt, std::nullopt},
      {"blocked", std::nullopt, S::Blocked, std::nullopt, "Office blocker; inspect records"},
      {"blocked", "needs a key", S::Blocked, std::nullopt, "needs a key"},
      {"blocked", "", S::Blocked, std::nullopt, ""},
      {"cancelled", std::nullopt, S::Blocked, std::nullopt, std::nullopt},
      {"cancelled", "stopped", S::Blocked, std::nullopt, std::nullopt},
      {"Open", std::nullopt, S::Blocked, std::nullopt, std::nullopt},
      {"archived", std::nullopt, S::Blocked, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " / " + c.result.value_or("none"));
    // The role and the attempt count are passed in by the caller, not taken from the office task;
    // 7 must arrive unchanged as the attempts.
    const message::Task t = office::task_projection(projection_task(c.status, c.result), "planner", 7);
    EXPECT_EQ(t.task_id, "task-1");
    EXPECT_EQ(t.title, "Plan");
    EXPECT_EQ(t.description, "Write the plan");
    EXPECT_EQ(t.owner_role, "planner");
    EXPECT_EQ(t.status, c.chat);
    EXPECT_EQ(t.claimed_by, c.claimed_by);
    EXPECT_EQ(t.attempts, 7u);
    EXPECT_EQ(t.blocked_reason, c.blocked_reason);
    EXPECT_EQ(t.result, c.result);
    EXPECT_FALSE(t.waiting);
    EXPECT_TRUE(t.attachments.empty());
    // The projection makes a single history entry that repeats the mapped status and the role and
    // takes its time from updated_at.
    ASSERT_EQ(t.history.size(), 1u);
    EXPECT_EQ(t.history[0].timestamp, 1789995000000u);
    EXPECT_EQ(t.history[0].status, c.chat);
    EXPECT_EQ(t.history[0].owner_role, "planner");
  }
}

TEST(OfficeTaskProjection, NoteOfAnOpenTaskWithoutMeeting) {
  office::OfficeTask t = projection_task("open", std::nullopt);
  const message::Task chat = office::task_projection(t, "former employee", 0);
  // The note prints optionals as Some("...") or None, and empty statuses leave nothing after the
  // equals sign. The submission is the office status word itself, not the mapped chat status.
  EXPECT_EQ(chat.history[0].note,
            "Office team team-1 / workday Some(\"day-2\") / meeting None; worker submission=open, deterministic "
            "checking=, acceptance=; authenticated Office controls required");
  // Swaps which of the two optionals is present, so both are seen in both forms.
  t.meeting_id = "meeting-1";
  t.workday_id.reset();
  t.acceptance.check_status = "failed";
  t.acceptance.review_status = "awaiting_review";
  t.team_id = "team \"x\"";  // the team goes in as it is
  EXPECT_EQ(office::task_projection(t, "r", 0).history[0].note,
            "Office team team \"x\" / workday None / meeting Some(\"meeting-1\"); worker submission=open, "
            "deterministic checking=failed, acceptance=awaiting_review; authenticated Office controls required");
}

TEST(OfficeTaskProjection, DebuggingFormEscapes) {
  struct Case {
    std::string id;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c\td\x01", R"(a\"b\\c\td\u{1})"},
      {std::string("\r\n\0e", 4), R"(\r\n\0e)"},
      {"\x7f\xc2\x85", R"(\u{7f}\u{85})"},                     // controls above ASCII
      {"\xe2\x80\x8b\xef\xbb\xbf", R"(\u{200b}\u{feff})"},     // format characters
      {"a b\xc2\xa0" "c\xe3\x80\x80", R"(a b\u{a0}c\u{3000})"},  // spaces but U+0020
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u{2028}\u{2029})"},     // line and paragraph separators
      {"\xee\x80\x80\xf4\x8f\xbf\xbf", R"(\u{e000}\u{10ffff})"},  // private use, unassigned
      {"\xcd\xb8", R"(\u{378})"},                              // unassigned
      {"\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80'", "\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80'"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    office::OfficeTask t = projection_task("open", std::nullopt);
    t.workday_id = c.id;
    const std::string note = office::task_projection(t, "r", 0).history[0].note;
    // Cuts the note before the meeting part, so just the workday text and its closing quote are
    // compared.
    EXPECT_EQ(note.substr(0, note.find(" / meeting")), "Office team team-1 / workday Some(\"" + c.written + "\")");
  }
}

// ---------------------------------------------------------------------------------------------
// Facts

std::string repeat(std::string_view unit, std::size_t n) {
  // The count is in units, not bytes: a three-byte character repeated 600 times gives 1800 bytes
  // but 600 characters, which is what the cut tests need.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(OfficeFacts, FailuresTakeTheFirstCapJobsAndCutErrors) {
  office::Job base = fixture<office::Job>("job-full");
  std::vector<office::Job> jobs;
  // Seventy jobs exceed the cap of 64, and the numbered ids show that the first 64 are kept in
  // order.
  for (int i = 0; i < 70; ++i) {
    office::Job j = base;
    j.id = "job-" + std::to_string(i);
    jobs.push_back(j);
  }
  // The limit is 600 characters, not bytes. 700 letters are cut to 600; 600 three-byte characters
  // stay whole; 601 four-byte characters lose exactly one, with no character split. The absent
  // error must stay null instead of turning into empty text.
  jobs[0].error = repeat("x", 700);
  jobs[1].error = repeat("\xe6\x97\xa5", 600);  // 600 three-byte characters
  jobs[2].error = repeat("\xf0\x9f\x98\x80", 601);
  jobs[3].error.reset();
  const json::Value facts = office::failure_facts(jobs, 64);
  ASSERT_EQ(facts.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    const json::Value& e = facts.as_array()[i];
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e.find("run_id")->as_string(), "job-" + std::to_string(i));
    EXPECT_EQ(e.find("status")->as_string(), "running");
  }
  EXPECT_EQ(facts.as_array()[0].find("error")->as_string(), repeat("x", 600));
  EXPECT_EQ(facts.as_array()[1].find("error")->as_string(), repeat("\xe6\x97\xa5", 600));
  EXPECT_EQ(facts.as_array()[2].find("error")->as_string(), repeat("\xf0\x9f\x98\x80", 600));
  EXPECT_TRUE(facts.as_array()[3].find("error")->is_null());
  EXPECT_EQ(facts.as_array()[4].find("error")->as_string(), "boom");
  EXPECT_EQ(json::write_canonical(office::failure_facts({}, 64)), "[]");
  // A cap of zero is a real limit and gives an empty list; it does not mean unlimited.
  EXPECT_EQ(office::failure_facts(jobs, 0).size(), 0u);
  EXPECT_EQ(office::failure_facts(std::span(jobs).first(5), 64).size(), 5u);
}

TEST(OfficeFacts, TasksCarryTheirKeysWhole) {
  office::OfficeTask t = full_task();
  // Longer than the 600 characters at which job errors are cut, to show that titles are not
  // shortened.
  t.title = repeat("t", 700);
  t.due_at.reset();
  std::vector<office::OfficeTask> tasks(100, t);
  tasks[0].id = "first";
  const json::Value facts = office::task_facts(tasks, 64);
  ASSERT_EQ(facts.size(), 64u);
  // Of the acceptance, three keys are carried over; the criteria, reviewer, note and review time
  // are left out, as are the instruction and the result.
  EXPECT_EQ(json::write_canonical(facts.as_array()[1]),
            R"({"acceptance":{"check_status":"deterministic_checks_passed","evidence_ids":["source-1","event:4"],)"
            R"("review_status":"human_accepted"},"due_at":null,"id":"task-1","meeting_id":"meeting-1","member_id":"m-1",)"
            R"("status":"in_progress","title":")" +
                repeat("t", 700) + R"(","verified":true})");
  EXPECT_EQ(facts.as_array()[0].find("id")->as_string(), "first");
  EXPECT_EQ(json::write_canonical(office::task_facts({}, 64)), "[]");
}

TEST(OfficeFacts, MeetingsCutMinutes) {
  office::Meeting m = fixture<office::Meeting>("meeting-full");
  std::vector<office::Meeting> meetings(70, m);
  // One character too many at two bytes each: 601 become 600, again counted in characters. The
  // next two meetings keep absent minutes (null) apart from empty ones ("").
  meetings[0].minutes = repeat("\xc3\xa9", 601);
  meetings[1].minutes.reset();
  meetings[2].minutes = "";
  const json::Value facts = office::meeting_facts(meetings, 64);
  ASSERT_EQ(facts.size(), 64u);
  EXPECT_EQ(facts.as_array()[0].find("minutes")->as_string(), repeat("\xc3\xa9", 600));
  EXPECT_TRUE(facts.as_array()[1].find("minutes")->is_null());
  EXPECT_EQ(facts.as_array()[2].find("minutes")->as_string(), "");
  // The repeated attendee m-1 is kept, so the list is copied as it stands and not reduced to
  // distinct members.
  EXPECT_EQ(json::write_canonical(facts.as_array()[3]),
            R"({"attendees":["m-1","m-2","m-1"],"id":"meeting-1","minutes":"Agreed.","required_attendees":["m-1"],)"
            R"("status":"completed","title":"Morning"})");
  EXPECT_EQ(json::write_canonical(office::meeting_facts({}, 64)), "[]");
}

office::Record dissent(std::uint64_t seq, std::optional<std::string> job) {
  office::Record r;
  r.seq = seq;
  // The id is written with a hyphen, while the facts are expected to say "event:80" with a colon,
  // so the label comes from seq and not from this id.
  r.id = "event-" + std::to_string(seq);
  r.team_id = "team-1";
  r.kind = "dissent";
  r.content = "I disagree " + std::to_string(seq);
  r.job_id = std::move(job);
  return r;
}

TEST(OfficeFacts, DissentWithoutWorkdayKeepsTheFirstCap) {
  std::vector<office::Record> entries;
  // Runs from 80 down to 1, so entry i has seq 80 - i. Odd numbers get a job and even ones none:
  // entry 0 (80) must show a null run_id, entry 3 (77) must show job-1. The sequence number is
  // unsigned, so the loop must stop at 1; a test for >= 0 would never end.
  for (std::uint64_t seq = 80; seq >= 1; --seq) entries.push_back(dissent(seq, seq % 2 ? std::optional<std::string>("job-1") : std::nullopt));
  entries[0].timestamp = 5;
  entries[0].meeting_id = "meeting-1";
  entries[0].member_id = "m-1";
  entries[1].content = repeat("\xe6\x97\xa5", 601);
  entries[2].content = "";
  // No workday means no filter, so entries without a job are kept too. The cap keeps 80 down to 17
  // in the given order.
  const json::Value facts = office::dissent_facts(entries, std::nullopt, 64);
  ASSERT_EQ(facts.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i)
    EXPECT_EQ(facts.as_array()[i].find("event")->as_string(), "event:" + std::to_string(80 - i));
  EXPECT_EQ(json::write_canonical(facts.as_array()[0]),
            R"({"at":5,"content":"I disagree 80","event":"event:80","meeting_id":"meeting-1","member_id":"m-1",)"
            R"("run_id":null})");
  EXPECT_EQ(json::write_canonical(facts.as_array()[3]),
            R"({"at":null,"content":"I disagree 77","event":"event:77","meeting_id":null,"member_id":null,)"
            R"("run_id":"job-1"})");
  EXPECT_EQ(facts.as_array()[1].find("content")->as_string(), repeat("\xe6\x97\xa5", 600));
  EXPECT_EQ(facts.as_array()[2].find("content")->as_string(), "");
  EXPECT_EQ(json::write_canonical(office::dissent_facts({}, std::nullopt, 64)), "[]");
}

TEST(OfficeFacts, DissentOfOneWorkdayKeepsOnlyItsJobs) {
  // Three kinds of entry must be dropped: 9 has no job, 8 names a job outside the workday, and 5
  // has a trailing space, which shows that ids are matched exactly and without trimming.
  const std::vector<office::Record> entries = {
      dissent(9, std::nullopt), dissent(8, "job-other"), dissent(7, "job-a"), dissent(6, "job-b"),
      dissent(5, "job-a "),     dissent(4, "job-a"),     dissent(3, "job-b")};
  const std::vector<std::string> jobs = {"job-a", "job-b"};
  auto events = [](const json::Value& facts) {
    std::vector<std::string> out;
    for (const json::Value& e : facts.as_array()) out.push_back(e.find("event")->as_string());
    return out;
  };
  // The result follows the order of the entries, 7, 6, 4, 3, and is not grouped by the order of
  // the job list.
  EXPECT_EQ(events(office::dissent_facts(entries, std::span<const std::string>(jobs), 64)),
            (std::vector<std::string>{"event:7", "event:6", "event:4", "event:3"}));
  // The cap counts kept entries only.
  EXPECT_EQ(events(office::dissent_facts(entries, std::span<const std::string>(jobs), 2)),
            (std::vector<std::string>{"event:7", "event:6"}));
  // A workday without jobs keeps nothing; without a workday, everything is kept.
  EXPECT_EQ(office::dissent_facts(entries, std::span<const std::string>(), 64).size(), 0u);
  EXPECT_EQ(office::dissent_facts(entries, std::nullopt, 64).size(), entries.size());
}

TEST(OfficeFacts, ApprovalAndSourceEntries) {
  office::Approval a = fixture<office::Approval>("approval-full");
  // The operation is not cut either, although it is longer than 600 characters. The expected entry
  // holds the payload's hash but not the payload.
  a.operation = repeat("o", 700);
  EXPECT_EQ(json::write_canonical(office::approval_facts(a)),
            R"({"expires_at":1790000000000,"id":"approval-1","operation":")" + repeat("o", 700) +
                R"(","payload_hash":")" + repeat("a", 64) + R"("})");
  const office::Source full = fixture<office::Source>("source-full");
  EXPECT_EQ(json::write_canonical(office::source_facts(full)),
            R"({"data_at":1789900000000,"id":"source-1","retrieved_at":1789990000000,"sha256":")" + repeat("a", 64) +
                R"(","synthetic":true,"title":"Prices","valid_until":1790900000000})");
  const office::Source bare = fixture<office::Source>("source-stored-without-optionals");
  const json::Value facts = office::source_facts(bare);
  // The key must be there with a null value; this check also has to come first because find
  // returns a null pointer for a missing key.
  ASSERT_NE(facts.find("data_at"), nullptr);
  EXPECT_TRUE(facts.find("data_at")->is_null());
  EXPECT_EQ(json::write_canonical(facts).find("apples"), std::string::npos);
}

}  // namespace
