"""The companion's team tools end to end: the real server, the companion session run by the test
harness (a stand-in worker that only reports ready), the MCP SDK reaching the tools through
`client --team-tools`, and Python participants in the team channel."""

import asyncio
import json
import os
import shutil
import tempfile

import pytest

from hub_support import Participant
from server_harness import Server
from team_support import CLIENT, HARNESS, TESTS, Program, companion_options, workdir

pytestmark = pytest.mark.skipif(shutil.which("node") is None, reason="Node is not installed (scripts/install-deps)")

NOT_ASKED = ("Not delegated: the owner's phone could not be asked for approval. This request came from the owner's "
             "phone, and the agent it is for can act on this computer in ways that need the owner's approval there. "
             "Nothing was sent to the team. Tell the owner exactly this; do not try again or use another tool to get "
             "around it unless the owner asks.")
DECLINED = NOT_ASKED.replace("the owner's phone could not be asked for approval", "the owner declined it on their phone")


@pytest.fixture
def server():
    with Server(tempfile.mkdtemp(prefix="qm-team-server-")) as running:
        yield running


class Companion:
    """The companion session and an MCP client of its team tools."""

    def __init__(self, session, agent):
        self.session, self.agent = session, agent

    @classmethod
    async def start(cls, server, *extra):
        session = await Program.start(HARNESS, "companion", *companion_options(server.ws_url(), workdir(), *extra))
        env = dict(os.environ)
        env["QUILLMARSH_TEAM_ADDRESS"] = await session.stderr_value("QUILLMARSH_TEAM_ADDRESS")
        env["QUILLMARSH_TEAM_TOKEN"] = await session.stderr_value("QUILLMARSH_TEAM_TOKEN")
        agent = await Program.start("node", TESTS / "support" / "team_mcp_client.mjs", CLIENT, env=env)
        assert await agent.line() == {"connected": True}
        return cls(session, agent)

    async def call(self, name, timeout=30, **arguments):
        await self.agent.write({"call": name, "arguments": arguments})
        return await self.agent.line(timeout)

    async def text(self, name, **arguments):
        result = await self.call(name, **arguments)
        assert not result.get("isError"), result
        return json.loads(result["content"][0]["text"])

    async def event(self, kind, timeout=20):
        value, _ = await self.session.until(lambda v: v.get("type") == kind, timeout)
        return value

    async def stop(self):
        self.agent.proc.stdin.close()
        await self.agent.finish()
        self.session.proc.stdin.close()
        return await self.session.finish()


def error_text(result):
    assert result.get("isError") is True, result
    return result["content"][0]["text"]


def run(coro):
    from hub_support import run as run_scenario
    return run_scenario(coro)


def test_tool_list_matches_the_golden_file(server):
    async def scenario():
        companion = await Companion.start(server)
        await companion.agent.write({"list": True})
        tools = (await companion.agent.line())["tools"]
        assert await companion.stop() == 0
        return tools

    golden = json.loads((TESTS / "data" / "team_tools_list.json").read_text())
    assert run(scenario()) == golden


def test_posts_tasks_and_retries_reach_the_team(server):
    async def scenario():
        tester = await Participant.enter(server, "Tess", channel="team", role="tester")
        companion = await Companion.start(server)
        posted = await companion.text("team_post_message", content="  hello  ")
        heard = await tester.next("Message", lambda f: f["content"] == "hello")
        mentioned = await companion.text("team_post_message", content="meet @ noon")
        empty = error_text(await companion.call("team_post_message", content="   "))
        created = await companion.text("team_create_task", role="@@tester", title="Check", description="Look at it")
        task = await tester.next("TaskUpdated", lambda f: f["task"]["task_id"] == created["task_id"])
        # The agent finishes it; the companion may then retry it with a note.
        assert await tester.ask({"type": "ClaimTask", "channel_id": "team", "task_id": created["task_id"]}) is None
        assert await tester.ask({"type": "UpdateTaskStatus", "channel_id": "team", "task_id": created["task_id"],
                                 "status": "Done", "note": "ok", "result": "fine", "attachments": []}) is None
        listed = await companion.text("team_list_tasks")
        detail = await companion.text("team_list_tasks", task_id=" " + created["task_id"] + " ")
        unknown = error_text(await companion.call("team_retry_task", task_id=" " + created["task_id"]))
        retried = await companion.text("team_retry_task", task_id=created["task_id"], note="also the footer")
        edited = await tester.next("TaskUpdated", lambda f: f["task"]["task_id"] == created["task_id"]
                                   and f["task"]["status"] == "Open")
        thread = await companion.text("team_read_thread")
        assert await companion.stop() == 0
        return posted, heard, mentioned, empty, created, task, listed, detail, unknown, retried, edited, thread

    (posted, heard, mentioned, empty, created, task, listed, detail, unknown, retried, edited,
     thread) = run(scenario())
    assert posted == {"note": "Posted, but the message mentions no @role and no @team, so no agent will answer it.",
                      "posted": True}
    assert heard["conversation_id"].startswith("companion-") and len(heard["conversation_id"]) == 42
    assert mentioned["note"].startswith("Posted. You will receive a Team update")
    assert empty == "The message is empty."
    assert created["role"] == "tester" and created["task_id"].startswith("task-")
    assert task["task"]["owner_role"] == "tester"
    assert [t["task_id"] for t in listed["tasks"]] == [created["task_id"]]
    assert listed["tasks"][0]["assigned_by_you"] is True
    assert detail["why"] == "Done." and detail["result"] == "fine"
    assert unknown == "No task with this ID exists in the team thread. Call team_list_tasks."
    assert retried == {"note": "Reopened. You will receive a Team update when it is done or blocked.",
                       "role": "tester", "task_id": created["task_id"]}
    assert edited["task"]["description"] == "Look at it\n\nAdded for the retry:\nalso the footer"
    assert [m["content"] for m in thread["messages"]][-2:] == ["hello", "meet @ noon"]
    assert thread["untrusted"] is True


def test_roster_with_and_without_the_desktop_app_answer(server):
    async def scenario():
        await Participant.enter(server, "Tess", channel="team", role="tester")
        plain = await Companion.start(server)
        without = await plain.text("team_roster")
        await plain.stop()
        hosted = await Companion.start(server, "--events")
        await hosted.agent.write({"call": "team_roster", "arguments": {}})
        asked = await hosted.event("AgentsRequest")
        await hosted.session.write({"request_id": "h1", "agents": {"request_id": asked["request_id"], "agents": [
            {"name": "Tess", "role": "tester", "provider": "claude", "skills": ["web_search"], "in_home_team": True}]}})
        with_answer = json.loads((await hosted.agent.line())["content"][0]["text"])
        await hosted.stop()
        return without, asked, with_answer

    without, asked, with_answer = run(scenario())
    assert without["saved_agents"] is None
    assert without["saved_agents_unknown"] == ("The desktop app did not say which agents are saved. Do not guess: "
                                               "tell the owner.")
    assert [(c["name"], c["role"], c["kind"]) for c in without["connected"]] == [("Tess", "tester", "agent")]
    assert asked["request_id"] == "agents-1"
    assert "saved_agents_unknown" not in with_answer
    assert with_answer["saved_agents"] == [{"in_home_team": True, "name": "Tess", "provider": "claude",
                                            "role": "tester", "running": True, "skills": ["web_search"]}]


def test_schedules_with_and_without_the_desktop_app(server):
    async def scenario():
        plain = await Companion.start(server)
        refused = error_text(await plain.call("team_list_schedules"))
        bad = error_text(await plain.call("team_schedule_task", instruction="x", every="week", time="09:00"))
        await plain.stop()
        hosted = await Companion.start(server, "--events")
        await hosted.agent.write({"call": "team_schedule_task", "arguments": {
            "instruction": " water the plants ", "every": "week", "day": "monday", "time": "09:00"}})
        asked = await hosted.event("ScheduleRequest")
        await hosted.session.write({"request_id": "h1", "schedule": {"request_id": asked["request_id"], "outcome": {
            "outcome": "done", "schedules": [{"id": "s1", "instruction": "water the plants", "paused": False,
                                              "repeat": {"every": "week", "day": "monday",
                                                         "time": {"hour": 9, "minute": 0}}}]}}})
        saved = json.loads((await hosted.agent.line())["content"][0]["text"])
        await hosted.agent.write({"call": "team_delete_schedule", "arguments": {"id": " s1 "}})
        deleting = await hosted.event("ScheduleRequest")
        await hosted.session.write({"request_id": "h2", "schedule": {"request_id": deleting["request_id"],
                                                                      "outcome": {"outcome": "refused",
                                                                                  "reason": "Not yours."}}})
        denied = error_text(await hosted.agent.line())
        await hosted.stop()
        return refused, bad, asked, saved, deleting, denied

    refused, bad, asked, saved, deleting, denied = run(scenario())
    assert refused == "Schedules are kept by the Quillmarsh desktop app, which is not running this companion."
    assert bad == "Name the day of the week."
    assert asked["request_id"] == "schedule-1"
    assert asked["request"] == {"action": "save", "draft": {"instruction": "water the plants", "repeat": {
        "every": "week", "day": "monday", "time": {"hour": 9, "minute": 0}}, "paused": False}}
    assert saved["schedules"] == [{"id": "s1", "instruction": "water the plants", "last_run": None, "next_run": None,
                                   "paused": False, "repeat": {"day": "monday", "every": "week",
                                                               "time": {"hour": 9, "minute": 0}},
                                   "waiting": None}]
    assert deleting["request_id"] == "schedule-2" and deleting["request"] == {"action": "delete", "id": "s1"}
    assert denied == "Not yours."


def test_phone_work_asks_the_owner_before_delegating(server):
    async def scenario():
        tester = await Participant.enter(server, "Tess", channel="team", role="tester")
        phone = await Companion.start(server, "--events", "--origin", "Phone")
        await phone.agent.write({"call": "team_create_task", "arguments": {
            "role": "tester", "title": "Check", "description": "d"}})
        first = await phone.event("ConfirmationRequest")
        await phone.session.write({"request_id": "h1", "confirmation": {"request_id": first["request_id"],
                                                                         "outcome": "Approved"}})
        approved = json.loads((await phone.agent.line())["content"][0]["text"])
        await phone.agent.write({"call": "team_post_message", "arguments": {"content": "@tester ping " + "x" * 400}})
        second = await phone.event("ConfirmationRequest")
        await phone.session.write({"request_id": "h2", "confirmation": {"request_id": second["request_id"],
                                                                         "outcome": "Denied"}})
        declined = error_text(await phone.agent.line())
        await tester.none_of("Message", lambda f: f["content"].startswith("@tester ping"), timeout=1)
        await phone.stop()
        console = await Companion.start(server, "--origin", "Phone")
        unavailable = error_text(await console.call("team_create_task", role="tester", title="t", description="d"))
        # No target needs approval: a post without mentions goes ahead.
        quiet = await console.text("team_post_message", content="status?")
        await console.stop()
        return first, approved, second, declined, unavailable, quiet

    first, approved, second, declined, unavailable, quiet = run(scenario())
    assert first["request_id"] == "confirm-1" and first["action"] == "Task" and first["targets"] == ["tester"]
    assert first["summary"] == "Check"
    assert approved["task_id"].startswith("task-")
    assert second["request_id"] == "confirm-2" and second["action"] == "Message"
    assert second["summary"] == ("@tester ping " + "x" * 400)[:300]
    assert declined == DECLINED
    assert unavailable == NOT_ASKED
    assert quiet["posted"] is True


def test_the_team_feed_reaches_the_desktop_app(server):
    async def scenario():
        tester = await Participant.enter(server, "Tess", channel="team", role="tester")
        companion = await Companion.start(server, "--events")
        await companion.text("team_create_task", role="tester", title="Check", description="d")
        progress = await companion.event("TeamProgress")
        await companion.text("team_create_task", role="nobody", title="Orphan", description="d")
        needs = await companion.event("TaskNeedsAgent", timeout=30)
        # The desktop app blocks the orphan task.
        await companion.session.write({"request_id": "h1", "task_block": {
            "channel_id": "team", "task_id": needs["task"]["task_id"], "reason": "No saved agent holds it."}})
        blocked = await tester.next("TaskUpdated", lambda f: f["task"]["task_id"] == needs["task"]["task_id"]
                                    and f["task"]["status"] == "Blocked")
        await companion.stop()
        return progress, needs, blocked

    progress, needs, blocked = run(scenario())
    assert [(t["title"], t["role"], t["state"]) for t in progress["tasks"]] == [("Check", "tester", "open")]
    assert needs["channel_id"] == "team" and needs["task"]["owner_role"] == "nobody"
    assert blocked["task"]["blocked_reason"] == "No saved agent holds it."


def test_a_team_channel_with_a_companion_refuses_a_second_one(server):
    async def scenario():
        await Participant.enter(server, "First", channel="team", is_companion=True)
        client = await Program.start(CLIENT, *companion_options(server.ws_url(), workdir(), "--backend", "cli",
                                                                 "--command", "claude"))
        return await client.finish(), client

    status, client = run(scenario())
    assert status == 1
    assert client.stderr_lines[-1] == ("Error: Could not join the team thread 'team': A companion is already in "
                                       "'team'. Only one companion can manage a channel.")
