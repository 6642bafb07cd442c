// An outside model of the office command body, for checking our reader's texts once, by hand:
// the 37 actions as a serde internally tagged enum, read through serde_path_to_error the way the
// command route reads a body (content type aside). Builds offline from Debian's Rust packages
// (librust-serde-json-dev, librust-serde-path-to-error-dev, librust-serde-derive-dev; see
// .cargo/config.toml); nothing in the build or the tests needs it.
//
//   cargo run -q --release < bodies.json     (a JSON array of body texts; one answer a line)
//
// Known differences from our reader, all on purpose: nested records (schedule, team, meeting) are
// plain values here, so their own readers' errors do not show; a missing `payload` reads as null
// here but is refused by us; serde_json 1.0.87 describes floats without a decimal point ("1",
// "1000") where our JSON module writes "1.0", "1000.0" and "1.8446744073709552e19"; and
// serde_path_to_error writes "?" for a member whose key was not read yet, where we give no path.

use serde::Deserialize;
use serde_json::Value;
use std::io::Read;

#[allow(dead_code)]
#[derive(Deserialize, Debug)]
#[serde(tag = "action", rename_all = "snake_case", deny_unknown_fields)]
enum OfficeRequest {
    Dashboard,
    SchedulePreview { schedule: Value },
    Readiness { team_id: String },
    ProviderSmoke { team_id: String, member_id: String },
    ActivateSchedule { team_id: String, revision: u64, preview_hash: String },
    PauseSchedule { team_id: String },
    StopAll,
    ResumeHost,
    Events { after: u64, limit: u64 },
    Source { team_id: String, title: String, content: String, uri: Option<String>, data_at: Option<u64>,
             valid_until: Option<u64>, supersedes: Option<String>, synthetic: bool },
    TaskDetail { task_id: String },
    TaskUpdate { task_id: String, member_id: Option<String>, priority: Option<u32>, dependencies: Option<Vec<String>>,
                 criteria: Option<Vec<String>>, evidence_ids: Option<Vec<String>>, decision: Option<String>, note: String },
    CancelTask { task_id: String },
    ApprovalRequest { team_id: String, operation: String, payload: Value, rationale: String, evidence_ids: Vec<String>, expires_at: u64 },
    ApprovalDecision { approval_id: String, team_id: String, payload_hash: String, decision: String, note: String },
    ExportTeam { team_id: String },
    Backup,
    Retain { team_id: String },
    SaveTeam { team: Value },
    TeamState { team_id: String, state: String },
    TeamDetail { team_id: String },
    MeetingDetail { meeting_id: String },
    Items { team_id: String, kind: String, query: String, before: Option<String>, limit: usize },
    Meeting { team_id: String, meeting: Value },
    MeetingMessage { meeting_id: String, content: String },
    Standup { team_id: String, after_hours: bool },
    Assign { team_id: String, member_id: String, title: String, instruction: String, due_at: Option<u64> },
    Review { review_id: String, decision: String, feedback: String },
    Direction { team_id: String, content: String },
    Records { team_id: String, meeting_id: Option<String>, query: String, before: Option<u64>, limit: usize },
    RecordDetail { sequence: u64 },
    Cancel { job_id: Option<String>, meeting_id: Option<String> },
    Retry { job_id: String },
    VerifyTask { task_id: String, verified: bool, note: String },
    Artifact { artifact_id: String },
    ProfileRevision { team_id: String, sha256: String },
    Purge { team_id: String, confirmation: String },
}

fn answer(body: &[u8]) -> String {
    let mut de = serde_json::Deserializer::from_slice(body);
    match serde_path_to_error::deserialize::<_, OfficeRequest>(&mut de) {
        Err(e) => {
            let path = e.path().to_string();
            let inner = e.into_inner();
            let text = if path == "." || path.is_empty() { inner.to_string() } else { format!("{}: {}", path, inner) };
            match inner.classify() {
                serde_json::error::Category::Data => format!("422 Failed to deserialize the JSON body into the target type: {}", text),
                _ => format!("400 Failed to parse the request body as JSON: {}", text),
            }
        }
        Ok(r) => match de.end() {
            Err(e) => format!("400 Failed to parse the request body as JSON: {}", e),
            Ok(()) => format!("ok {:?}", r).chars().take(60).collect(),
        },
    }
}

fn main() {
    let mut input = String::new();
    std::io::stdin().read_to_string(&mut input).unwrap();
    let bodies: Vec<String> = serde_json::from_str(&input).unwrap();
    for b in bodies {
        println!("{}", serde_json::to_string(&answer(b.as_bytes())).unwrap());
    }
}
