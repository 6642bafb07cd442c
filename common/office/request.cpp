#include "common/office/request.h"

#include <cstdint>
#include <utility>

#include "common/digest.h"

namespace common::office {

namespace {

namespace json = common::json;
using json::FieldSpec;
using json::ReadContext;
using json::Status;
using json::Value;

// A count in the platform's size type: read like a u64, named "usize" in errors.
struct Count {
  static Status read(Value& v, const ReadContext& ctx, std::size_t& out) {
    auto r = json::read_unsigned(v, ctx, SIZE_MAX, "usize");
    if (!r) return std::unexpected(std::move(r.error()));
    out = static_cast<std::size_t>(*r);
    return {};
  }
  static void write(std::string& out, std::size_t n) { json::append_integer(out, n); }
};

// The team of `save_team`, held through its owning pointer and read by the team's own reader.
struct OwnedTeam {
  static Status read(Value& v, const ReadContext& ctx, std::unique_ptr<Team>& out) {
    auto team = std::make_unique<Team>();
    if (auto st = json::Codec<Team>::read(v, ctx, *team); !st) return st;
    out = std::move(team);
    return {};
  }
  static void write(std::string& out, const std::unique_ptr<Team>& team) {
    json::Codec<Team>::write(out, team ? *team : Team{});
  }
};

}  // namespace

const Team& requests::SaveTeam::value() const {
  static const Team fallback{};
  return team ? *team : fallback;
}

}  // namespace common::office

// ---------------------------------------------------------------------------------------------
// Field tables, in declaration order: the order of the array form and of the unknown-field error.
// Optional fields take null or an absent key as none; there are no defaults.

namespace common::json {

namespace req = common::office::requests;

#define QM_ACTION(Name)                                                        \
  template <>                                                                  \
  struct RecordFields<req::Name> {                                             \
    using R = req::Name;                                                       \
    static constexpr std::string_view expecting = "struct variant OfficeRequest::" #Name;

#define QM_FIELDLESS(Name)                                                            \
  template <>                                                                         \
  struct RecordFields<req::Name> {                                                    \
    static constexpr std::string_view expecting = "unit variant OfficeRequest::" #Name; \
    static constexpr Unknown unknown = Unknown::Skip;                                 \
    static constexpr auto fields = no_fields;                                         \
  };

QM_FIELDLESS(Dashboard)
QM_FIELDLESS(StopAll)
QM_FIELDLESS(ResumeHost)
QM_FIELDLESS(Backup)

QM_ACTION(SchedulePreview)
  static constexpr FieldSpec fields[] = {field<&R::schedule>("schedule")};
};
QM_ACTION(Readiness)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id")};
};
QM_ACTION(ProviderSmoke)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id"), field<&R::member_id>("member_id")};
};
QM_ACTION(ActivateSchedule)
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id"),
      field<&R::revision>("revision"),
      field<&R::preview_hash>("preview_hash"),
  };
};
QM_ACTION(PauseSchedule)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id")};
};
QM_ACTION(Events)
  static constexpr FieldSpec fields[] = {field<&R::after>("after"), field<&R::limit>("limit")};
};
QM_ACTION(Source)
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id"),
      field<&R::title>("title"),
      field<&R::content>("content"),
      field<&R::uri>("uri"),
      field<&R::data_at>("data_at"),
      field<&R::valid_until>("valid_until"),
      field<&R::supersedes>("supersedes"),
      field<&R::synthetic>("synthetic"),
  };
};
QM_ACTION(TaskDetail)
  static constexpr FieldSpec fields[] = {field<&R::task_id>("task_id")};
};
QM_ACTION(TaskUpdate)
  static constexpr FieldSpec fields[] = {
      field<&R::task_id>("task_id"),
      field<&R::member_id>("member_id"),
      field<&R::priority>("priority"),
      field<&R::dependencies>("dependencies"),
      field<&R::criteria>("criteria"),
      field<&R::evidence_ids>("evidence_ids"),
      field<&R::decision>("decision"),
      field<&R::note>("note"),
  };
};
QM_ACTION(CancelTask)
  static constexpr FieldSpec fields[] = {field<&R::task_id>("task_id")};
};
QM_ACTION(ApprovalRequest)
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id"),
      field<&R::operation>("operation"),
      field<&R::payload>("payload"),
      field<&R::rationale>("rationale"),
      field<&R::evidence_ids>("evidence_ids"),
      field<&R::expires_at>("expires_at"),
  };
};
QM_ACTION(ApprovalDecision)
  static constexpr FieldSpec fields[] = {
      field<&R::approval_id>("approval_id"),
      field<&R::team_id>("team_id"),
      field<&R::payload_hash>("payload_hash"),
      field<&R::decision>("decision"),
      field<&R::note>("note"),
  };
};
QM_ACTION(ExportTeam)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id")};
};
QM_ACTION(Retain)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id")};
};
QM_ACTION(SaveTeam)
  static constexpr FieldSpec fields[] = {field<&R::team, common::office::OwnedTeam>("team")};
};
QM_ACTION(TeamState)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id"), field<&R::state>("state")};
};
QM_ACTION(TeamDetail)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id")};
};
QM_ACTION(MeetingDetail)
  static constexpr FieldSpec fields[] = {field<&R::meeting_id>("meeting_id")};
};
QM_ACTION(Items)
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id"),
      field<&R::kind>("kind"),
      field<&R::query>("query"),
      field<&R::before>("before"),
      field<&R::limit, common::office::Count>("limit"),
  };
};
QM_ACTION(Meeting)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id"), field<&R::meeting>("meeting")};
};
QM_ACTION(MeetingMessage)
  static constexpr FieldSpec fields[] = {field<&R::meeting_id>("meeting_id"), field<&R::content>("content")};
};
QM_ACTION(Standup)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id"), field<&R::after_hours>("after_hours")};
};
QM_ACTION(Assign)
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id"),
      field<&R::member_id>("member_id"),
      field<&R::title>("title"),
      field<&R::instruction>("instruction"),
      field<&R::due_at>("due_at"),
  };
};
QM_ACTION(Review)
  static constexpr FieldSpec fields[] = {
      field<&R::review_id>("review_id"),
      field<&R::decision>("decision"),
      field<&R::feedback>("feedback"),
  };
};
QM_ACTION(Direction)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id"), field<&R::content>("content")};
};
QM_ACTION(Records)
  static constexpr FieldSpec fields[] = {
      field<&R::team_id>("team_id"),
      field<&R::meeting_id>("meeting_id"),
      field<&R::query>("query"),
      field<&R::before>("before"),
      field<&R::limit, common::office::Count>("limit"),
  };
};
QM_ACTION(RecordDetail)
  static constexpr FieldSpec fields[] = {field<&R::sequence>("sequence")};
};
QM_ACTION(Cancel)
  static constexpr FieldSpec fields[] = {field<&R::job_id>("job_id"), field<&R::meeting_id>("meeting_id")};
};
QM_ACTION(Retry)
  static constexpr FieldSpec fields[] = {field<&R::job_id>("job_id")};
};
QM_ACTION(VerifyTask)
  static constexpr FieldSpec fields[] = {
      field<&R::task_id>("task_id"),
      field<&R::verified>("verified"),
      field<&R::note>("note"),
  };
};
QM_ACTION(Artifact)
  static constexpr FieldSpec fields[] = {field<&R::artifact_id>("artifact_id")};
};
QM_ACTION(ProfileRevision)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id"), field<&R::sha256>("sha256")};
};
QM_ACTION(Purge)
  static constexpr FieldSpec fields[] = {field<&R::team_id>("team_id"), field<&R::confirmation>("confirmation")};
};

#undef QM_ACTION
#undef QM_FIELDLESS

}  // namespace common::json

namespace common::office {

namespace {

// The first pass: the tag, syntax and nesting, with member paths.
constexpr json::TagSpec request_shape() {
  json::TagSpec shape = json::tags_of<OfficeRequest>();
  shape.paths = true;
  return shape;
}

constexpr std::string_view kUnsupportedMediaType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailed = "Failed to buffer the request body: ";
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Reads a token at `at`; empty when none stands there.
std::string_view token(std::string_view s, std::size_t& at) {
  const std::size_t start = at;
  while (at < s.size() && is_tchar(static_cast<unsigned char>(s[at]))) ++at;
  return s.substr(start, at - start);
}

void skip_blanks(std::string_view s, std::size_t& at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
}

// A quoted-string at `at` (which holds the opening quotation mark).
bool quoted_string(std::string_view s, std::size_t& at) {
  ++at;
  while (at < s.size()) {
    const char c = s[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\\') {
      if (at + 1 >= s.size()) return false;
      at += 2;
      continue;
    }
    ++at;
  }
  return false;
}

}  // namespace

std::expected<OfficeRequest, json::ParseError> read_request(std::string_view text) {
  static constexpr json::TagSpec shape = request_shape();
  json::ParseOptions options;
  options.max_depth = 127;
  options.keep_source = false;
  auto tagged = json::read_tagged_frame(text, shape, options);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  OfficeRequest request;
  if (auto st = json::read_alternative(tagged->index, tagged->fields, json::ReadContext(), request); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (auto tail = json::expect_end(text, tagged->end); !tail) return std::unexpected(std::move(tail.error()));
  return request;
}

std::string write_request(const OfficeRequest& request) {
  std::string text;
  json::append_tagged(text, request);
  return text;
}

json::Value to_value(const OfficeRequest& request) {
  const std::string text = write_request(request);
  // The writer's own text always parses; nested values may be deeper than a body may be.
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  options.keep_source = false;
  auto value = json::parse(text, options);
  return value ? std::move(*value) : json::Value::object();
}

std::string canonical_text(const OfficeRequest& request) { return json::write_canonical(to_value(request)); }

std::string fingerprint(const OfficeRequest& request) { return digest::sha256_hex(canonical_text(request)); }

bool is_json_media_type(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  std::size_t at = 0;
  skip_blanks(value, at);
  const std::string_view type = token(value, at);
  if (type.empty() || at >= value.size() || value[at] != '/') return false;
  ++at;
  const std::string_view subtype = token(value, at);
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
  for (;;) {
    skip_blanks(value, at);
    if (at == value.size()) break;
    if (value[at] != ';') return false;
    ++at;
    skip_blanks(value, at);
    if (at == value.size() || value[at] == ';') continue;
    if (token(value, at).empty() || at >= value.size() || value[at] != '=') return false;
    ++at;
    if (at < value.size() && value[at] == '"') {
      if (!quoted_string(value, at)) return false;
    } else if (token(value, at).empty()) {
      return false;
    }
  }
  if (!equals_ignoring_case(type, "application")) return false;
  if (equals_ignoring_case(subtype, "json")) return true;
  return subtype.size() >= 5 && equals_ignoring_case(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Refusal> content_type_refusal(std::optional<std::string_view> content_type) {
  if (content_type && is_json_media_type(*content_type)) return std::nullopt;
  return Refusal{415, std::string(kUnsupportedMediaType)};
}

Refusal receive_refusal(const ReceiveFailure& failure) {
  return Refusal{failure.over_limit ? 413u : 400u,
                 std::string(kBufferFailed) + (failure.over_limit ? "length limit exceeded" : failure.text)};
}

std::expected<OfficeRequest, Refusal> read_command_body(std::optional<std::string_view> content_type,
                                                        const ReceivedBody& body) {
  if (auto refused = content_type_refusal(content_type)) return std::unexpected(std::move(*refused));
  if (!body) return std::unexpected(receive_refusal(body.error()));
  if (body->size() > command_body_limit) return std::unexpected(receive_refusal(ReceiveFailure{true, {}}));
  auto request = read_request(*body);
  if (!request) {
    const json::ParseError& e = request.error();
    const std::string_view prefix = e.kind == json::ErrorKind::Data ? kData : kSyntax;
    return std::unexpected(Refusal{e.kind == json::ErrorKind::Data ? 422u : 400u, std::string(prefix) + e.with_path()});
  }
  return std::move(*request);
}

}  // namespace common::office
