/*
 * Checks the office command body from end to end: a JSON text goes in, and either the canonical
 * text of the request or an HTTP status with its plain text comes out. Many cases are tables of
 * body and expected answer, run through one helper that turns both outcomes into a string, so
 * successes and refusals are compared alike. Other cases build requests in code to check the
 * writers, the fingerprint and copying. The tables compare error texts in full, with member paths
 * and positions, so a change in wording, field order or order of checks fails a case. The test
 * cases share only constant data and may run in any order.
 */
#include "common/office/request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest.h"

namespace office = common::office;
namespace json = common::json;
using office::OfficeRequest;
using office::Refusal;

namespace {

// The default content type of answer(), so that the tables about JSON get past the 415 step and
// what they see is decided by the body alone.
constexpr std::string_view kJson = "application/json";

// What a body gives through the command route's reader: the canonical text of the request, or
// "<status> <text>".
std::string answer(std::string_view body, std::optional<std::string_view> content_type = kJson) {
  // The text is wrapped as a body that was received, so a failure to receive cannot be expressed
  // through this helper; StepsInOrder calls the reader directly for that. The reader still checks
  // the length itself, so an oversized text gives a 413 here.
  auto read = office::read_command_body(content_type, office::ReceivedBody(body));
  // A refusal starts with a digit and a canonical text with an opening brace, so the two outcomes
  // cannot be mistaken for each other in a comparison.
  if (!read) return std::to_string(read.error().status) + " " + read.error().text;
  return office::canonical_text(*read);
}

// Builds the expected answer for JSON that is well formed so far but does not fit a request. The
// argument is the reader's own message: with a path and position when the first pass raised it,
// bare when binding the fields did.
std::string unfit(std::string_view text) {
  return "422 Failed to deserialize the JSON body into the target type: " + std::string(text);
}
// The counterpart for syntax errors, early ends, excessive nesting and trailing characters. Which
// of the two helpers a table row uses is itself part of the check, because it fixes the status.
std::string malformed(std::string_view text) { return "400 Failed to parse the request body as JSON: " + std::string(text); }

// The canonical text of a schedule for which the body gave no member. The keys stand in ascending
// byte order, not in field order, because it is spliced into a canonical text: the save_team row
// needs it, as its team names no schedule. A changed schedule default must be changed here and in
// the schedule_preview row, which spells out its own copy.
const std::string kDefaultSchedule =
    R"({"enabled":false,"end":"18:30","end_day_offset":0,"exceptions":[],"grace_minutes":720,)"
    R"("missed_run_policy":"catch_up_once","overlap_policy":"queue","report_minutes_before_close":15,)"
    R"("start":"08:30","timezone":"America/Toronto","weekdays":[1,2,3,4,5]})";

// ---------------------------------------------------------------------------------------------
// Every action: the object form, the array form and the canonical text of what they read.

struct ActionCase {
  // The position of the action in the action table, which is also the index of its alternative in
  // the variant. Several rows may share one index.
  std::size_t index;
  // The object form. Some rows put the tag last or shuffle the fields, since member order must not
  // matter here.
  std::string object;
  // The array form of the same request: the tag, then the fields in table order. An optional field
  // without a value has to be written as null, because position is all that names a field.
  std::string array;
  // The one text both forms must lead to: keys sorted, defaults filled in, and optional fields
  // without a value present as null.
  std::string canonical;
};

// The table is built on the first call and kept for later ones. An action with optional fields or
// a free JSON value may have two rows, one sparse and one filled: task_update appears with its
// optional fields null and again with priority 4294967295, the largest u32. A new action needs a
// row here, or the coverage count in the test below fails.
const std::vector<ActionCase>& action_cases() {
  static const std::vector<ActionCase> cases = {
      {0, R"({"action":"dashboard"})", R"(["dashboard"])", R"({"action":"dashboard"})"},
      {1, R"({"schedule":{"timezone":"UTC","weekdays":[6]},"action":"schedule_preview"})",
       R"(["schedule_preview",{"timezone":"UTC","weekdays":[6]}])",
       R"({"action":"schedule_preview","schedule":{"enabled":false,"end":"18:30","end_day_offset":0,)"
       R"("exceptions":[],"grace_minutes":720,"missed_run_policy":"catch_up_once","overlap_policy":"queue",)"
       R"("report_minutes_before_close":15,"start":"08:30","timezone":"UTC","weekdays":[6]}})"},
      {2, R"({"action":"readiness","team_id":"team-1"})", R"(["readiness","team-1"])",
       R"({"action":"readiness","team_id":"team-1"})"},
      {3, R"({"action":"provider_smoke","team_id":"team-1","member_id":"m-1"})",
       R"(["provider_smoke","team-1","m-1"])", R"({"action":"provider_smoke","member_id":"m-1","team_id":"team-1"})"},
      {4, R"({"action":"activate_schedule","team_id":"team-1","revision":7,"preview_hash":"ab"})",
       R"(["activate_schedule","team-1",7,"ab"])",
       R"({"action":"activate_schedule","preview_hash":"ab","revision":7,"team_id":"team-1"})"},
      {5, R"({"action":"pause_schedule","team_id":"team-1"})", R"(["pause_schedule","team-1"])",
       R"({"action":"pause_schedule","team_id":"team-1"})"},
      {6, R"({"action":"stop_all"})", R"(["stop_all"])", R"({"action":"stop_all"})"},
      {7, R"({"action":"resume_host"})", R"(["resume_host"])", R"({"action":"resume_host"})"},
      {8, R"({"action":"events","after":0,"limit":50})", R"(["events",0,50])",
       R"({"action":"events","after":0,"limit":50})"},
      {9,
       R"({"action":"source","team_id":"t","title":"Prices","content":"a\tb","uri":"https:\/\/example.test/p",)"
       R"("data_at":5,"valid_until":null,"synthetic":true})",
       R"(["source","t","Prices","a\tb","https://example.test/p",5,null,null,true])",
       R"({"action":"source","content":"a\tb","data_at":5,"supersedes":null,"synthetic":true,"team_id":"t",)"
       R"("title":"Prices","uri":"https://example.test/p","valid_until":null})"},
      {10, R"({"action":"task_detail","task_id":"task-1"})", R"(["task_detail","task-1"])",
       R"({"action":"task_detail","task_id":"task-1"})"},
      {11, R"({"action":"task_update","task_id":"task-1","note":"n"})",
       R"(["task_update","task-1",null,null,null,null,null,null,"n"])",
       R"({"action":"task_update","criteria":null,"decision":null,"dependencies":null,"evidence_ids":null,)"
       R"("member_id":null,"note":"n","priority":null,"task_id":"task-1"})"},
      {11,
       R"({"action":"task_update","note":"ok","task_id":"task-1","member_id":"m-2","priority":4294967295,)"
       R"("dependencies":[],"criteria":["c1","c2"],"evidence_ids":["e"],"decision":"accept"})",
       R"(["task_update","task-1","m-2",4294967295,[],["c1","c2"],["e"],"accept","ok"])",
       R"({"action":"task_update","criteria":["c1","c2"],"decision":"accept","dependencies":[],)"
       R"("evidence_ids":["e"],"member_id":"m-2","note":"ok","priority":4294967295,"task_id":"task-1"})"},
      {12, R"({"action":"cancel_task","task_id":"task-1"})", R"(["cancel_task","task-1"])",
       R"({"action":"cancel_task","task_id":"task-1"})"},
      {13,
       R"({"action":"approval_request","team_id":"t","operation":"accept_task","payload":{"z":1,"a":[null,1.5]},)"
       R"("rationale":"r","evidence_ids":[],"expires_at":99})",
       R"(["approval_request","t","accept_task",{"z":1,"a":[null,1.5]},"r",[],99])",
       R"({"action":"approval_request","evidence_ids":[],"expires_at":99,"operation":"accept_task",)"
       R"("payload":{"a":[null,1.5],"z":1},"rationale":"r","team_id":"t"})"},
      {13,
       R"({"action":"approval_request","team_id":"t","operation":"o","payload":null,"rationale":"",)"
       R"("evidence_ids":["e-1"],"expires_at":0})",
       R"(["approval_request","t","o",null,"",["e-1"],0])",
       R"({"action":"approval_request","evidence_ids":["e-1"],"expires_at":0,"operation":"o","payload":null,)"
       R"("rationale":"","team_id":"t"})"},
      {14,
       R"({"action":"approval_decision","approval_id":"a-1","team_id":"t","payload_hash":"h","decision":"approve",)"
       R"("note":"n"})",
       R"(["approval_decision","a-1","t","h","approve","n"])",
       R"({"action":"approval_decision","approval_id":"a-1","decision":"approve","note":"n","payload_hash":"h",)"
       R"("team_id":"t"})"},
      {15, R"({"action":"export_team","team_id":"t"})", R"(["export_team","t"])",
       R"({"action":"export_team","team_id":"t"})"},
      {16, R"({"action":"backup"})", R"(["backup"])", R"({"action":"backup"})"},
      {17, R"({"action":"retain","team_id":"t"})", R"(["retain","t"])", R"({"action":"retain","team_id":"t"})"},
      {18, R"({"action":"save_team","team":{"id":"team-1","name":"Ops"}})",
       R"(["save_team",{"id":"team-1","name":"Ops"}])",
       R"({"action":"save_team","team":{"created_at":0,"id":"team-1","leader_id":"","limits":)"
       R"({"closing_grace_minutes":5,"daily_turns":40,"max_workers":3,"meeting_minutes":30,"meeting_turns":16,)"
       R"("meetings_per_day":8,"turn_seconds":300},"members":[],"mission":"","name":"Ops","owner_name":"CEO",)"
       R"("policy":{"acting_leader_id":null,"failure_threshold":3,"guest_grants":[],"max_child_jobs":32,)"
       R"("max_followup_depth":3,"meeting_wait_minutes":30,"member_daily_turns":20,"required_reviewer_ids":[],)"
       R"("retention":{"activity_days":365,"completed_work_days":730,"storage_warning_mib":1024},)"
       R"("shift_end_policy":"bounded_finish","source_ids":[],"task_attempts":3},"revision":0,"schedule":)" +
           kDefaultSchedule + R"(,"state":"active","updated_at":0,"work_templates":[],"workspace":""}})"},
      {19, R"({"action":"team_state","team_id":"t","state":"paused"})", R"(["team_state","t","paused"])",
       R"({"action":"team_state","state":"paused","team_id":"t"})"},
      {20, R"({"action":"team_detail","team_id":"t"})", R"(["team_detail","t"])",
       R"({"action":"team_detail","team_id":"t"})"},
      {21, R"({"action":"meeting_detail","meeting_id":"mt-1"})", R"(["meeting_detail","mt-1"])",
       R"({"action":"meeting_detail","meeting_id":"mt-1"})"},
      {22, R"({"action":"items","team_id":"t","kind":"job","query":"","before":"c-1","limit":0})",
       R"(["items","t","job","","c-1",0])",
       R"({"action":"items","before":"c-1","kind":"job","limit":0,"query":"","team_id":"t"})"},
      {23, R"({"action":"meeting","team_id":"t","meeting":{"title":"Plan","attendees":["m-1"]}})",
       R"(["meeting","t",{"title":"Plan","attendees":["m-1"]}])",
       R"({"action":"meeting","meeting":{"after_hours":false,"agenda":"","attendees":["m-1"],)"
       R"("context_meeting_ids":[],"guests":[],"invitation_reason":"","invitation_reasons":{},"kind":"review",)"
       R"("required_attendees":[],"restricted":false,"scheduled_for":null,"scheduled_local":null,"title":"Plan"},)"
       R"("team_id":"t"})"},
      {24, R"({"action":"meeting_message","meeting_id":"mt-1","content":"hi"})",
       R"(["meeting_message","mt-1","hi"])", R"({"action":"meeting_message","content":"hi","meeting_id":"mt-1"})"},
      {25, R"({"action":"standup","team_id":"t","after_hours":true})", R"(["standup","t",true])",
       R"({"action":"standup","after_hours":true,"team_id":"t"})"},
      {26, R"({"action":"assign","team_id":"t","member_id":"m","title":"T","instruction":"do"})",
       R"(["assign","t","m","T","do",null])",
       R"({"action":"assign","due_at":null,"instruction":"do","member_id":"m","team_id":"t","title":"T"})"},
      {26, R"({"action":"assign","team_id":"t","member_id":"m","title":"T","instruction":"do","due_at":12})",
       R"(["assign","t","m","T","do",12])",
       R"({"action":"assign","due_at":12,"instruction":"do","member_id":"m","team_id":"t","title":"T"})"},
      {27, R"({"action":"review","review_id":"r","decision":"approved","feedback":""})",
       R"(["review","r","approved",""])", R"({"action":"review","decision":"approved","feedback":"","review_id":"r"})"},
      {28, R"({"action":"direction","team_id":"t","content":"c"})", R"(["direction","t","c"])",
       R"({"action":"direction","content":"c","team_id":"t"})"},
      {29, R"({"action":"records","team_id":"t","query":"q","before":18446744073709551615,"limit":100})",
       R"(["records","t",null,"q",18446744073709551615,100])",
       R"({"action":"records","before":18446744073709551615,"limit":100,"meeting_id":null,"query":"q","team_id":"t"})"},
      {30, R"({"action":"record_detail","sequence":3})", R"(["record_detail",3])",
       R"({"action":"record_detail","sequence":3})"},
      {31, R"({"action":"cancel"})", R"(["cancel",null,null])", R"({"action":"cancel","job_id":null,"meeting_id":null})"},
      {31, R"({"action":"cancel","meeting_id":"mt-1","job_id":"j-1"})", R"(["cancel","j-1","mt-1"])",
       R"({"action":"cancel","job_id":"j-1","meeting_id":"mt-1"})"},
      {32, R"({"action":"retry","job_id":"j"})", R"(["retry","j"])", R"({"action":"retry","job_id":"j"})"},
      {33, R"({"action":"verify_task","verified":false,"task_id":"task-1","note":"n"})",
       R"(["verify_task","task-1",false,"n"])", R"({"action":"verify_task","note":"n","task_id":"task-1","verified":false})"},
      {34, R"({"action":"artifact","artifact_id":"art-1"})", R"(["artifact","art-1"])",
       R"({"action":"artifact","artifact_id":"art-1"})"},
      {35, R"({"action":"profile_revision","team_id":"t","sha256":"00"})", R"(["profile_revision","t","00"])",
       R"({"action":"profile_revision","sha256":"00","team_id":"t"})"},
      {36, R"({"action":"purge","team_id":"t","confirmation":"Ops"})", R"(["purge","t","Ops"])",
       R"({"action":"purge","confirmation":"Ops","team_id":"t"})"},
  };
  return cases;
}

// Takes each row through both reading forms and back out through both writers. The object form is
// the reference; the array form and the reread canonical text are then compared with it.
TEST(OfficeRequest, EveryActionReadsInBothFormsAndWritesItsCanonicalText) {
  // A set, so that the second row of an action such as cancel does not count twice.
  std::set<std::size_t> covered;
  for (const ActionCase& c : action_cases()) {
    SCOPED_TRACE(c.object);
    covered.insert(c.index);
    auto object = office::read_request(c.object);
    // Fatal rather than an expectation, because the lines after it dereference the result, which
    // holds no request after a failure. The error's path and message are printed instead.
    ASSERT_TRUE(object) << object.error().with_path();
    // Ties the variant's order to the action table: an alternative moved out of place would read
    // the right fields under the wrong kind.
    EXPECT_EQ(office::action_index(object->kind()), c.index);
    EXPECT_EQ(office::canonical_text(*object), c.canonical);
    // The digest is computed anew from the expected text, not from what the writer returned, so
    // the fingerprint is held to exactly these bytes.
    EXPECT_EQ(office::fingerprint(*object), common::digest::sha256_hex(c.canonical));

    auto array = office::read_request(c.array);
    ASSERT_TRUE(array) << array.error().with_path();
    // Compares the alternative and all of its fields, so a value that landed in a neighbouring
    // field of the same type is found even though both reads succeeded.
    EXPECT_EQ(*array, *object);

    // The written request reads back as the same request, from its text and from its value.
    auto again = office::read_request(c.canonical);
    ASSERT_TRUE(again) << again.error().with_path();
    // Writing is stable: reading the canonical text and writing it again changes nothing, which an
    // idempotency receipt named by this text's digest depends on.
    EXPECT_EQ(office::canonical_text(*again), c.canonical);
    // Only the lengths are compared, because the value keeps its members in table order while the
    // canonical text sorts them. Reordering members does not change the length, but a member lost,
    // added or written differently usually does.
    EXPECT_EQ(json::write_compact(office::to_value(*object)).size(), c.canonical.size());
  }
  // Fails when an action has no row, for example after the action table and the variant have both
  // grown by one.
  EXPECT_EQ(covered.size(), office::action_count);
}

// Looks at the value tree itself rather than at its text, then checks that requests built in code,
// without a reader, are written by the same rules.
TEST(OfficeRequest, WrittenValueHoldsTheTagAndEveryField) {
  // The fields not named here keep their initialisers, so the six optional ones hold no value.
  OfficeRequest update = OfficeRequest::TaskUpdate{.task_id = "task-1", .note = "n"};
  const json::Value value = office::to_value(update);
  ASSERT_TRUE(value.is_object());
  // The tag plus the eight fields of task_update. Optional fields without a value count too:
  // leaving them out would give 3.
  EXPECT_EQ(value.size(), 9u);
  EXPECT_EQ(value.find("action")->as_string(), "task_update");
  // The member is there and holds null. If it were left out, find() would have no member to return
  // for this key.
  EXPECT_TRUE(value.find("priority")->is_null());

  // A request built in code writes the same text as the one read from the body.
  OfficeRequest cancel = OfficeRequest::Cancel{};
  // A default-built request with no values set still names both of its fields, the same text as
  // the body {"action":"cancel"} gives in the table above.
  EXPECT_EQ(office::canonical_text(cancel), R"({"action":"cancel","job_id":null,"meeting_id":null})");
  OfficeRequest verify = OfficeRequest::VerifyTask{.task_id = "t", .verified = true, .note = "a\"\\/\x01\n"};
  EXPECT_EQ(office::canonical_text(verify), R"({"action":"verify_task","note":"a\"\\/\u0001\n","task_id":"t","verified":true})");
}

// Guards two properties of a request: different meanings never share a fingerprint just because
// both look empty, and a copied save_team request owns a team of its own.
TEST(OfficeRequest, FingerprintTellsAbsentFromEmptyAndCopiesKeepTheTeam) {
  OfficeRequest none = OfficeRequest::Assign{.team_id = "t", .member_id = "m", .title = "x", .instruction = "y"};
  // Differs from the request before it only in due_at: that one is written as null, this one as 0.
  // A writer that treated 0 as no value would give both the same text and so the same receipt
  // name.
  OfficeRequest zero = OfficeRequest::Assign{.team_id = "t", .member_id = "m", .title = "x", .instruction = "y", .due_at = 0};
  EXPECT_NE(office::fingerprint(none), office::fingerprint(zero));
  OfficeRequest no_list = OfficeRequest::TaskUpdate{.task_id = "t", .note = "n"};
  // The same distinction for a list: null when the request has no criteria member, and [] when it
  // gives an empty one.
  OfficeRequest empty_list = OfficeRequest::TaskUpdate{.task_id = "t", .criteria = std::vector<std::string>{}, .note = "n"};
  EXPECT_NE(office::fingerprint(no_list), office::fingerprint(empty_list));

  office::Team team;
  team.id = "team-9";
  const OfficeRequest saved = OfficeRequest::SaveTeam(team);
  // Copies through the record's own copy constructor, which allocates a second team. Equality
  // compares the teams and not the pointers, so the copy equals its source although the addresses
  // differ.
  OfficeRequest copy = saved;
  EXPECT_EQ(copy, saved);
  // Changes the copy in place through its pointer. If the two requests shared one team, the source
  // would change with it and the next two checks would fail.
  std::get<OfficeRequest::SaveTeam>(copy).team->name = "Other";
  EXPECT_NE(copy, saved);
  EXPECT_EQ(std::get<OfficeRequest::SaveTeam>(saved).value().name, "");
}

// ---------------------------------------------------------------------------------------------
// The envelope: the first pass with paths and positions, the second pass without. These texts
// and positions were checked against an outside model (tests/oracle/office_request_serde); its
// known differences are listed there.

struct BodyCase {
  // The raw bytes of the body. Some rows hold control characters or invalid UTF-8 on purpose.
  std::string body;
  std::string expected;  // canonical text, or "<status> <text>"
};

// The list of accepted tags that an unknown tag's message ends with, in action order and not
// sorted. It is typed out rather than built from the action table, so a renamed or moved action is
// noticed here.
const std::string kAllTags =
    "one of `dashboard`, `schedule_preview`, `readiness`, `provider_smoke`, `activate_schedule`, "
    "`pause_schedule`, `stop_all`, `resume_host`, `events`, `source`, `task_detail`, `task_update`, "
    "`cancel_task`, `approval_request`, `approval_decision`, `export_team`, `backup`, `retain`, `save_team`, "
    "`team_state`, `team_detail`, `meeting_detail`, `items`, `meeting`, `meeting_message`, `standup`, `assign`, "
    "`review`, `direction`, `records`, `record_detail`, `cancel`, `retry`, `verify_task`, `artifact`, "
    "`profile_revision`, `purge`";

// Runs each row through answer() with the JSON content type. The expectation is not fatal, so one
// wrong row does not hide the rows after it.
void expect_answers(const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    // Names the failing row in the output, cut to 200 bytes so that a very long body cannot flood
    // the log.
    SCOPED_TRACE(c.body.substr(0, 200));
    EXPECT_EQ(answer(c.body), c.expected);
  }
}

TEST(OfficeRequest, EnvelopeTagAndForms) {
  // Positions are the last byte consumed: in {"action":"Dashboard"} the value fills columns 11 to
  // 21, so the error stands at 21, and a second "action" key ending at column 30 is reported
  // there. An array as the tag is reported at 10, before its bracket is taken. In [1 true] the
  // number is refused as a tag before the missing comma is reached, which makes it a 422 and not a
  // 400. Lengths leave out the tag, so ["dashboard",1] has length 1.
  expect_answers({
      // The tag may stand anywhere; actions without fields ignore every other member.
      {R"({"team_id":"t-1","action":"team_detail"})", R"({"action":"team_detail","team_id":"t-1"})"},
      {R"({"x":[1,{"y":2}],"action":"dashboard","action2":null})", R"({"action":"dashboard"})"},
      {R"({"\u0061ction":"backup"})", R"({"action":"backup"})"},
      {R"({"action":"team_detail","team_id":"t","x":1})", unfit("unknown field `x`, expected `team_id`")},
      {R"({"action":"Dashboard"})", unfit("action: unknown variant `Dashboard`, expected " + kAllTags + " at line 1 column 21")},
      {R"({"action":"dashboard","action":"dashboard"})", unfit("duplicate field `action` at line 1 column 30")},
      {"{}", unfit("missing field `action` at line 1 column 2")},
      {"[]", unfit("missing field `action` at line 1 column 2")},
      {R"( { "team_id" : "t" } )", unfit("missing field `action` at line 1 column 20")},
      {R"(["dashboard",1])", unfit("invalid length 1, expected 0 elements in sequence")},
      {R"(["stop_all",1,2,3])", unfit("invalid length 3, expected 0 elements in sequence")},
      {R"({"action":5})", unfit("action: invalid type: integer `5`, expected variant identifier at line 1 column 11")},
      {R"({"action":null})", unfit("action: invalid type: null, expected variant identifier at line 1 column 14")},
      {R"({"action":["dashboard"]})", unfit("action: invalid type: sequence, expected variant identifier at line 1 column 10")},
      {R"([5])", unfit("[0]: invalid type: integer `5`, expected variant identifier at line 1 column 2")},
      {R"([1 true])", unfit("[0]: invalid type: integer `1`, expected variant identifier at line 1 column 2")},
      {R"(["nope"])", unfit("[0]: unknown variant `nope`, expected " + kAllTags + " at line 1 column 7")},
      {R"("dashboard")", unfit("invalid type: string \"dashboard\", expected internally tagged enum OfficeRequest at line 1 column 11")},
      {"12", unfit("invalid type: integer `12`, expected internally tagged enum OfficeRequest at line 1 column 2")},
      {"-1.5", unfit("invalid type: floating point `-1.5`, expected internally tagged enum OfficeRequest at line 1 column 4")},
      {"true", unfit("invalid type: boolean `true`, expected internally tagged enum OfficeRequest at line 1 column 4")},
      {"null", unfit("invalid type: null, expected internally tagged enum OfficeRequest at line 1 column 4")},
  });
}

// Syntax is checked over the whole object before any field is bound, so an error deep inside a
// member is reported with its path, even where the action ignores that member.
TEST(OfficeRequest, SyntaxErrorsCarryPathAndPosition) {
  expect_answers({
      {"", malformed("EOF while parsing a value at line 1 column 0")},
      {"  \n ", malformed("EOF while parsing a value at line 2 column 1")},
      {"dashboard", malformed("expected value at line 1 column 1")},
      {R"({"action":"dashboard"} x)", malformed("trailing characters at line 1 column 24")},
      {"{\"action\":\"dashboard\"} \n\t\r ", R"({"action":"dashboard"})"},
      {"{\"action\":\"dashboard\"}\n{}", malformed("trailing characters at line 2 column 1")},
      {R"({"action":"meeting","meeting":{"attendees":["a","b",tru]}})",
       malformed("meeting.attendees[2]: expected ident at line 1 column 56")},
      {R"({"action":"meeting","team_id":"t\q"})", malformed("team_id: invalid escape at line 1 column 34")},
      {R"({"action":"dashboard")", malformed("EOF while parsing an object at line 1 column 21")},
      {R"({"action":"dashboard",})", malformed("trailing comma at line 1 column 23")},
      {R"({"action":"dashboard" "x":1})", malformed("expected `,` or `}` at line 1 column 23")},
      {R"({"action" "dashboard"})", malformed("expected `:` at line 1 column 11")},
      {R"({action:"dashboard"})", malformed("key must be a string at line 1 column 2")},
      {"{\"action\":\"dash\x01\"}", malformed("action: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16")},
      {"{\"action\":\"dash\xff\"}", malformed("action: invalid unicode code point at line 1 column 17")},
      {R"({"action":"\ud800"})", malformed("action: unexpected end of hex escape at line 1 column 18")},
      {R"({"action":"\udc00"})", malformed("action: lone leading surrogate in hex escape at line 1 column 17")},
      {R"({"action":"dashboard","x":[1,2})", malformed("x: expected `,` or `]` at line 1 column 31")},
      // A data error met before the tail wins over trailing text.
      {R"({"action":"retry"} x)", unfit("missing field `job_id`")},
  });
}

// Pins the limit from both sides, in a field that takes any JSON value and in a member that the
// action ignores. Skipping a member must be bounded like reading one, or a long run of brackets
// could exhaust the stack.
TEST(OfficeRequest, NestingIsLimitedTo127LevelsCountingTheEnvelope) {
  // This prefix is 39 bytes long, which the expected column further down relies on: changing the
  // tag or the key moves it.
  const std::string open = R"({"action":"approval_request","payload":)";
  // 126 arrays under the envelope: 127 levels, read in full (and then missing its fields).
  EXPECT_EQ(answer(open + std::string(126, '[') + std::string(126, ']') + "}"), unfit("missing field `team_id`"));
  // The path grows by one [0] for each array that was entered. Of the 127 arrays in the next body
  // 126 are entered, and the last one is refused at the bracket that opens it.
  std::string path = "payload";
  for (int i = 0; i < 126; ++i) path += "[0]";
  // The envelope is level 1, so the 127th bracket would open level 128. It stands at column 39 +
  // 127 = 166.
  EXPECT_EQ(answer(open + std::string(127, '[') + std::string(127, ']') + "}"),
            malformed(path + ": recursion limit exceeded at line 1 column 166"));

  // A hundred thousand open arrays in an ignored member stop at the limit, without recursing on.
  const std::string deep = R"({"action":"dashboard","x":)" + std::string(100000, '[');
  std::string deep_path = "x";
  for (int i = 0; i < 126; ++i) deep_path += "[0]";
  // The prefix here is 26 bytes, which puts the refused bracket at column 26 + 127 = 153. The
  // 99,873 brackets after it play no part.
  EXPECT_EQ(answer(deep), malformed(deep_path + ": recursion limit exceeded at line 1 column 153"));
}

// ---------------------------------------------------------------------------------------------
// The second pass: keys, presence, the array form's length and each field type.

TEST(OfficeRequest, UnknownDuplicateAndMissingFields) {
  // Members are bound in document order, and absent fields are looked for only after the last one.
  // That is why a due_at of the wrong type wins over the fields assign still lacks. A repeated key
  // counts by its presence, so job_id given twice as null is a duplicate. Optional fields may be
  // absent, but payload may not, although null is a value it accepts. The empty team_id and the
  // state "sideways" are read, because acceptable values are not decided here.
  expect_answers({
      {R"({"action":"retry","meeting_id":"m"})", unfit("unknown field `meeting_id`, expected `job_id`")},
      {R"({"action":"cancel","Job_id":"j"})", unfit("unknown field `Job_id`, expected `job_id` or `meeting_id`")},
      {R"({"action":"verify_task","x":1})", unfit("unknown field `x`, expected one of `task_id`, `verified`, `note`")},
      {R"({"action":"items","limit":1,"page":2})",
       unfit("unknown field `page`, expected one of `team_id`, `kind`, `query`, `before`, `limit`")},
      {R"({"action":"readiness","team_id":"a","team_id":"a"})", unfit("duplicate field `team_id`")},
      {R"({"action":"cancel","job_id":null,"job_id":null})", unfit("duplicate field `job_id`")},
      // The first bad key in document order wins over a later one and over missing fields.
      {R"({"action":"verify_task","y":1,"task_id":"t","task_id":"t"})",
       unfit("unknown field `y`, expected one of `task_id`, `verified`, `note`")},
      {R"({"action":"verify_task","task_id":"t","task_id":"t","y":1})", unfit("duplicate field `task_id`")},
      // Missing fields are named in table order, after every key was read.
      {R"({"action":"assign","team_id":"t"})", unfit("missing field `member_id`")},
      {R"({"action":"assign","team_id":"t","due_at":"tomorrow"})",
       unfit("invalid type: string \"tomorrow\", expected u64")},
      {R"({"action":"standup","team_id":"t"})", unfit("missing field `after_hours`")},
      {R"({"action":"verify_task","task_id":"t","verified":true})", unfit("missing field `note`")},
      {R"({"action":"task_update","task_id":"t","decision":"accept"})", unfit("missing field `note`")},
      {R"({"action":"events","after":0})", unfit("missing field `limit`")},
      {R"({"action":"source","team_id":"t","title":"x","content":"c"})", unfit("missing field `synthetic`")},
      {R"({"action":"approval_request","team_id":"t","operation":"o","rationale":"r","evidence_ids":[],"expires_at":1})",
       unfit("missing field `payload`")},
      {R"({"action":"readiness"})", unfit("missing field `team_id`")},
      {R"({"action":"readiness","team_id":""})", R"({"action":"readiness","team_id":""})"},
      {R"({"action":"team_state","team_id":"t","state":"sideways"})",
       R"({"action":"team_state","state":"sideways","team_id":"t"})"},
  });
}

// The array form has no names, so its length must match the action's field count exactly, and the
// wording differs by direction: too few elements name the action and its count, too many speak
// only of the sequence.
TEST(OfficeRequest, ArrayFormLength) {
  // Optional fields cannot be left off the end: ["cancel"] is refused with length 0, while the
  // object form without both fields is read. The count leaves out the tag, so
  // ["task_update","t","n"] has 2 elements of 8. In the last row the array is also too short, but
  // the integer in the first place is met earlier and decides.
  expect_answers({
      {R"(["retry"])", unfit("invalid length 0, expected struct variant OfficeRequest::Retry with 1 element")},
      {R"(["retry","j",null])", unfit("invalid length 2, expected 1 element in sequence")},
      {R"(["cancel"])", unfit("invalid length 0, expected struct variant OfficeRequest::Cancel with 2 elements")},
      {R"(["cancel",null])", unfit("invalid length 1, expected struct variant OfficeRequest::Cancel with 2 elements")},
      {R"(["events",0])", unfit("invalid length 1, expected struct variant OfficeRequest::Events with 2 elements")},
      {R"(["provider_smoke","t","m","x"])", unfit("invalid length 3, expected 2 elements in sequence")},
      {R"(["task_update","t","n"])",
       unfit("invalid length 2, expected struct variant OfficeRequest::TaskUpdate with 8 elements")},
      // The elements are read in order; the first bad one decides.
      {R"(["verify_task",1,"x"])", unfit("invalid type: integer `1`, expected a string")},
  });
}

// Goes through the field types one by one. Messages name the expected type and not the field, so a
// row proves which reader handled a value only through that type name, such as u32, u64 or usize.
TEST(OfficeRequest, FieldTypes) {
  // An integer outside the range is an invalid value, while a number with a fraction or exponent
  // is an invalid type, even 1.0. 4294967296 is one above the largest u32 and is still an integer;
  // 18446744073709551616 is one above the largest u64, is held as floating point, and so falls
  // into the second group. A null clears an optional field but is refused for a required text,
  // count or list. In the last row the array fills the schedule's fields in order: true goes to
  // enabled, then 5 meets timezone, which wants a string.
  expect_answers({
      // Texts: anything but a string, null included, for a required text.
      {R"({"action":"retry","job_id":null})", unfit("invalid type: null, expected a string")},
      {R"({"action":"retry","job_id":7})", unfit("invalid type: integer `7`, expected a string")},
      {R"({"action":"retry","job_id":{}})", unfit("invalid type: map, expected a string")},
      {R"({"action":"retry","job_id":""})", R"({"action":"retry","job_id":""})"},
      // Booleans.
      {R"({"action":"standup","team_id":"t","after_hours":"true"})",
       unfit("invalid type: string \"true\", expected a boolean")},
      {R"({"action":"standup","team_id":"t","after_hours":null})", unfit("invalid type: null, expected a boolean")},
      {R"({"action":"standup","team_id":"t","after_hours":1})", unfit("invalid type: integer `1`, expected a boolean")},
      // u32.
      {R"({"action":"task_update","task_id":"t","note":"n","priority":4294967296})",
       unfit("invalid value: integer `4294967296`, expected u32")},
      {R"({"action":"task_update","task_id":"t","note":"n","priority":-1})",
       unfit("invalid value: integer `-1`, expected u32")},
      {R"({"action":"task_update","task_id":"t","note":"n","priority":2.5})",
       unfit("invalid type: floating point `2.5`, expected u32")},
      {R"({"action":"task_update","task_id":"t","note":"n","priority":null})",
       R"({"action":"task_update","criteria":null,"decision":null,"dependencies":null,"evidence_ids":null,)"
       R"("member_id":null,"note":"n","priority":null,"task_id":"t"})"},
      // u64.
      {R"({"action":"events","after":-1,"limit":1})", unfit("invalid value: integer `-1`, expected u64")},
      {R"({"action":"events","after":1.0,"limit":1})", unfit("invalid type: floating point `1.0`, expected u64")},
      {R"({"action":"events","after":1.5,"limit":1})", unfit("invalid type: floating point `1.5`, expected u64")},
      {R"({"action":"events","after":1e3,"limit":1})", unfit("invalid type: floating point `1000.0`, expected u64")},
      {R"({"action":"events","after":"1","limit":1})", unfit("invalid type: string \"1\", expected u64")},
      {R"({"action":"events","after":18446744073709551615,"limit":0})",
       R"({"action":"events","after":18446744073709551615,"limit":0})"},
      {R"({"action":"events","after":18446744073709551616,"limit":1})",
       unfit("invalid type: floating point `1.8446744073709552e19`, expected u64")},
      {R"({"action":"record_detail","sequence":"3"})", unfit("invalid type: string \"3\", expected u64")},
      {R"({"action":"record_detail","sequence":true})", unfit("invalid type: boolean `true`, expected u64")},
      {R"({"action":"records","team_id":"t","query":"","before":"c-1","limit":1})",
       unfit("invalid type: string \"c-1\", expected u64")},
      // Counts read like u64 and name the size type.
      {R"({"action":"items","team_id":"t","kind":"job","query":"","limit":-1})",
       unfit("invalid value: integer `-1`, expected usize")},
      {R"({"action":"items","team_id":"t","kind":"job","query":"","limit":2.5})",
       unfit("invalid type: floating point `2.5`, expected usize")},
      {R"({"action":"records","team_id":"t","query":"","limit":null})", unfit("invalid type: null, expected usize")},
      {R"({"action":"items","team_id":"t","kind":"job","query":"","before":5,"limit":1})",
       unfit("invalid type: integer `5`, expected a string")},
      // Lists of texts.
      {R"({"action":"approval_request","team_id":"t","operation":"o","payload":1,"rationale":"r","evidence_ids":null,"expires_at":1})",
       unfit("invalid type: null, expected a sequence")},
      {R"({"action":"approval_request","team_id":"t","operation":"o","payload":1,"rationale":"r","evidence_ids":"e","expires_at":1})",
       unfit("invalid type: string \"e\", expected a sequence")},
      {R"({"action":"task_update","task_id":"t","note":"n","criteria":["a",2]})",
       unfit("invalid type: integer `2`, expected a string")},
      {R"({"action":"task_update","task_id":"t","note":"n","criteria":["a",null]})",
       unfit("invalid type: null, expected a string")},
      // Nested records: a scalar is refused with the record's name; inside, the record's reader.
      {R"({"action":"schedule_preview","schedule":"weekly"})", unfit("invalid type: string \"weekly\", expected struct Schedule")},
      {R"({"action":"schedule_preview","schedule":null})", unfit("invalid type: null, expected struct Schedule")},
      {R"({"action":"save_team","team":7})", unfit("invalid type: integer `7`, expected struct Team")},
      {R"({"action":"meeting","team_id":"t","meeting":true})", unfit("invalid type: boolean `true`, expected struct MeetingDraft")},
      {R"({"action":"schedule_preview","schedule":{"grace_minutes":-5}})", unfit("invalid value: integer `-5`, expected u32")},
      {R"({"action":"schedule_preview","schedule":{"zone":"UTC"}})",
       unfit("unknown field `zone`, expected one of `enabled`, `timezone`, `weekdays`, `start`, `end`, `end_day_offset`, "
            "`report_minutes_before_close`, `exceptions`, `missed_run_policy`, `grace_minutes`, `overlap_policy`")},
      {R"({"action":"save_team","team":{"members":[{"id":"m","enabled":"yes"}]}})",
       unfit("invalid type: string \"yes\", expected a boolean")},
      {R"({"action":"meeting","team_id":"t","meeting":{"attendees":["a",3]}})",
       unfit("invalid type: integer `3`, expected a string")},
      // A nested record given as an array goes to its own reader.
      {R"({"action":"schedule_preview","schedule":[true,5]})", unfit("invalid type: integer `5`, expected a string")},
  });
}

// The payload is kept as a JSON value of any shape, but its numbers are held by kind, so their
// spelling may change: -0 becomes the floating point -0.0, 1e2 becomes 100.0, and -7 stays an
// integer.
TEST(OfficeRequest, JsonValueFieldKeepsAnyValue) {
  auto read = office::read_request(
      R"({"action":"approval_request","team_id":"t","operation":"o","payload":[{"b":1,"a":-0},"x",1e2,-7],)"
      R"("rationale":"r","evidence_ids":[],"expires_at":1})");
  ASSERT_TRUE(read) << read.error().with_path();
  // A reference into the request held by read, so it must not outlive that variable. std::get
  // throws if the reader chose another alternative.
  const auto& payload = std::get<OfficeRequest::ApprovalRequest>(*read).payload;
  ASSERT_TRUE(payload.is_array());
  // The plain writer keeps the members in the order of the body, b before a. Reading must not sort
  // them.
  EXPECT_EQ(json::write_compact(payload), R"([{"b":1,"a":-0.0},"x",100.0,-7])");
  // The canonical writer sorts inside the payload too, at each depth, while array elements keep
  // their order. Two bodies that differ only in key order therefore share a fingerprint.
  EXPECT_EQ(office::canonical_text(*read),
            R"({"action":"approval_request","evidence_ids":[],"expires_at":1,"operation":"o",)"
            R"("payload":[{"a":-0.0,"b":1},"x",100.0,-7],"rationale":"r","team_id":"t"})");
}

// ---------------------------------------------------------------------------------------------
// The command body: content type, receiving, then the JSON.

TEST(CommandBody, ContentTypes) {
  struct Case {
    // No value stands for a request without the header, which is a different input from an empty
    // header although both are refused.
    std::optional<std::string_view> type;
    bool accepted;
  };
  // The type must be application, so text/json fails, and the suffix must end the subtype, so
  // json+xml fails while vnd.api+json passes. Each parameter needs a name, an equals sign and a
  // value, and an opened quote must be closed. A comma does not start a second media type; it
  // makes the value invalid. The last two rows break the limit to printable ASCII and tab, the
  // first with a control byte and the second with bytes above the tilde.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/Problem+JSON; charset=utf-8", true},
      {"application/problem+json", true},
      {"APPLICATION/JSON", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; a=b ;c=d", true},
      {"application/vnd.api+json", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/", false},
      {"application json", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json, text/plain", false},
      {"application/json\x01", false},
      {"application/json; name=caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type ? std::string(*c.type) : "(none)");
    // The function takes text and not an optional, so an absent header is passed as an empty
    // string, which must be refused as well.
    EXPECT_EQ(office::is_json_media_type(c.type.value_or("")), c.accepted && c.type);
    // The body is a valid request, so the content type alone decides the answer. Passing the type
    // explicitly matters: the absent header has to reach the reader as such and not be replaced by
    // the default argument.
    EXPECT_EQ(answer(R"({"action":"backup"})", c.type),
              c.accepted ? R"({"action":"backup"})" : "415 Expected request with `Content-Type: application/json`");
  }
}

// Gives the reader inputs that fail at more than one step, so that the status shows which step
// came first.
TEST(CommandBody, StepsInOrder) {
  const std::optional<std::string_view> plain = "text/plain";
  // The failure for a body over the limit carries no text of its own, because the 413 answer is a
  // fixed sentence.
  const office::ReceivedBody too_long = std::unexpected(office::ReceiveFailure{true, {}});
  // Any other failure carries the HTTP layer's text, which is appended to the 400 answer.
  const office::ReceivedBody broken = std::unexpected(office::ReceiveFailure{false, "bad chunk"});

  // The content type is decided first: the body is never looked at.
  EXPECT_EQ(office::read_command_body(plain, too_long).error(),
            (Refusal{415, "Expected request with `Content-Type: application/json`"}));
  // The body {} would give a 422 for its absent tag, so the 415 shows that the absent content type
  // was decided before the JSON was read.
  EXPECT_EQ(office::read_command_body(std::nullopt, office::ReceivedBody("{}")).error().status, 415u);
  EXPECT_EQ(office::read_command_body(kJson, too_long).error(),
            (Refusal{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(office::read_command_body(kJson, broken).error(), (Refusal{400, "Failed to buffer the request body: bad chunk"}));

  // Exactly the limit is read; one byte more is too long whatever it holds.
  std::string body = R"({"action":"dashboard"})";
  // Padding with spaces keeps the text a valid request, since whitespace may follow it, and brings
  // it to exactly 1,048,576 bytes. Any other filler would fail as trailing characters and hide
  // what the limit does.
  body.resize(office::command_body_limit, ' ');
  EXPECT_EQ(answer(body), R"({"action":"dashboard"})");
  body.push_back(' ');
  // The body was handed over as received, without a failure, so this 413 comes from the reader's
  // own length check and not from the HTTP layer.
  EXPECT_EQ(answer(body), "413 Failed to buffer the request body: length limit exceeded");
}

// Runs a public collection of valid and invalid JSON texts through the route's reader. None of
// them is an office command, so each must be refused; the table says with which status, which
// separates syntax errors from well-formed JSON that does not fit.
TEST(CommandBody, NoFileOfTheJsonTestSuiteIsARequest) {
  namespace fs = std::filesystem;
  // Both directories come from macros set by the build, so the test does not depend on the
  // directory it is started in.
  std::ifstream table_file(fs::path(QM_SOURCE_DIR) / "tests" / "data" / "office_request_jsontestsuite.txt");
  // Without this check an unreadable table would look like an empty one, and the failure would be
  // blamed on the first file of the suite.
  ASSERT_TRUE(table_file);
  std::map<std::string, unsigned> expected;
  for (std::string line; std::getline(table_file, line);) {
    // Blank rows and rows starting with # are notes in the table.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name;
    unsigned status = 0;
    // Splits at whitespace: the file name, then the status; anything after that is ignored. A row
    // without a number leaves the status at 0, which no refusal carries, so the comparison fails
    // for that file.
    words >> name >> status;
    expected[name] = status;
  }
  const fs::path suite = fs::path(QM_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  std::size_t files = 0;
  // The order of the files is unspecified, so nothing here may depend on it; the trace names the
  // file in a failure.
  for (const auto& entry : fs::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++files;
    // Binary mode keeps the bytes as they are. Translated line ends would change the text under
    // test on some platforms.
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads the file to its end, zero bytes included. The braces make this a variable; with
    // parentheses the same text could be taken for a function declaration.
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto read = office::read_command_body(kJson, office::ReceivedBody(body));
    // Stops before error() is called on a result that holds a request, and prints what was read.
    ASSERT_FALSE(read) << office::canonical_text(*read);
    // Must come before the lookup below: operator[] would add an entry for an unknown name, and
    // the final count would then agree by mistake.
    ASSERT_TRUE(expected.contains(name));
    // Only the status is compared, as the table holds no texts. The message is printed to help,
    // cut to 300 bytes because it can quote the body.
    EXPECT_EQ(read.error().status, expected[name]) << read.error().text.substr(0, 300);
  }
  // The check in the loop finds files without a row; this one finds rows without a file, and also
  // an empty suite directory, for which the loop would have checked nothing.
  EXPECT_EQ(files, expected.size());
}

}  // namespace
