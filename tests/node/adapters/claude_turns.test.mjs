// The Claude Code adapter program with the real Claude Code against a model server whose answers
// follow the person's words: failed turns and the sign-in they report, an interruption that must not
// wait for a running command, questions, rewinds of the conversation and of files, MCP switches,
// background calls and their output, and a start as root outside a sandbox.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
    mcpStubProgram, pointClaudeAt, privateFolders, startAdapter, startModelServer, waitFor,
} from "./support.mjs";

const question = "Which colour should the page use?";

// The model: a request that answers tool calls says it is done; otherwise the person's last words
// pick the step.
const modelScript = `
const question = ${JSON.stringify(question)};
const lastUser = (body) => [...(body.messages ?? [])].reverse().find((m) => m.role === "user");
const blocks = (m) => (typeof m?.content === "string" ? [{ type: "text", text: m.content }] : m?.content ?? []);
const firstWords = (body) => blocks((body.messages ?? []).find((m) => m.role === "user")).filter((b) => b.type === "text").map((b) => b.text).join(" ");
export default function ({ body }) {
    const last = blocks(lastUser(body));
    // A subagent's own conversation opens with its prompt.
    if (firstWords(body).includes("SUB-WORK")) {
        if (last.some((b) => b.type === "tool_result")) return { text: "Subagent report: the mark is made." };
        return { text: "Subagent starting.", tools: [{ name: "Bash", input: { command: "touch sub-mark", description: "Make a mark" } }] };
    }
    if (last.some((b) => b.type === "tool_result")) return { text: "Done after the tools." };
    const words = last.filter((b) => b.type === "text" && !b.text.startsWith("<system-reminder>")).map((b) => b.text).join(" ");
    const project = process.env.TURNS_PROJECT;
    if (words.includes("FAIL-AUTH")) return { error: { status: 401, type: "authentication_error", message: "invalid x-api-key" } };
    if (words.includes("FAIL-API")) return { error: { status: 400, type: "invalid_request_error", message: "Scripted refusal of the request" } };
    if (words.includes("WRITE-TWO")) return { text: "Writing two.", tools: [{ name: "Write", input: { file_path: project + "/two.txt", content: "second\\n" } }] };
    if (words.includes("ASK")) return { text: "One question first.", tools: [{ name: "AskUserQuestion", input: { questions: [{ question, header: "Colour", multiSelect: false, options: [{ label: "Teal", description: "Cool" }, { label: "Amber", description: "Warm" }] }] } }] };
    if (words.includes("SLEEP")) return { tools: [{ name: "Bash", input: { command: "sleep 20; touch slept", description: "Sleep a while" } }] };
    if (words.includes("TEAM")) return { text: "Sending a helper.", tools: [{ name: "Agent", input: { description: "Helper", prompt: "SUB-WORK please", subagent_type: "general-purpose", run_in_background: true } }] };
    if (words.includes("BACKGROUND")) return { tools: [{ name: "Bash", input: { command: "echo started-output; sleep 60", description: "Run long" } }] };
    return { text: "Plain answer." };
}
`;

let folders;
let model;
let adapter;
let sessionId;

const prompt = (text) => adapter.request("session/prompt", { sessionId, prompt: [{ type: "text", text }] });
const updatesOf = (kind) => adapter.seen.updates.filter((u) => u.sessionId === sessionId && u.update.sessionUpdate === kind).map((u) => u.update);
// The model's requests that carry the person's turn (those that offer tools).
const turnRequests = () => model.requests().filter((r) => r.api === "anthropic" && r.body?.tools?.length > 0);

before(async () => {
    folders = privateFolders("claude-turns");
    process.env.TURNS_PROJECT = folders.project;
    model = await startModelServer(folders, modelScript);
    // A refused request is not tried again and again: the failure reaches the turn at once.
    pointClaudeAt(folders, model.url, { CLAUDE_CODE_MAX_RETRIES: "0" });
    adapter = startAdapter(folders, {
        answer: (params) => (params.message === question ? { action: "accept", content: { [question]: "Amber" } } : { action: "cancel" }),
    });
    await adapter.request("initialize", { protocolVersion: 1, clientCapabilities: { elicitation: { form: {} } } });
    const opened = await adapter.request("session/new", {
        cwd: folders.project,
        mcpServers: [{ name: "stub", command: process.execPath, args: [mcpStubProgram], env: [] }],
        _meta: {
            claudeCode: {
                emitRawSDKMessages: [{ type: "assistant" }, { type: "system", subtype: "task_started" }, { type: "system", subtype: "task_notification" }, { type: "result" }],
                options: { settings: { enabledPlugins: {} }, promptSuggestions: false, enableFileCheckpointing: true },
            },
        },
    });
    sessionId = opened.sessionId;
});

after(() => {
    adapter?.stop();
    model?.stop();
});

let firstAnswer;
let writeUuid;

test("chunks name their assistant message: one id per message, the one Claude Code stores", async () => {
    const before = updatesOf("agent_message_chunk").length;
    const answer = await prompt("Plain words");
    firstAnswer = updatesOf("agent_message_chunk").slice(before);
    assert.ok(firstAnswer.length > 0);
    const ids = new Set(firstAnswer.map((c) => c.messageId));
    assert.equal(ids.size, 1, `one message id (${[...ids]})`);
    const [id] = ids;
    assert.equal(typeof id, "string");
    assert.ok(!id.startsWith("m-"));
    const stored = adapter.seen.sdkMessages.find((m) => m.message.type === "assistant" && m.message.message?.id === id);
    assert.ok(stored, "an assistant message of Claude Code carries the id");
    assert.match(answer._meta.corvane.uuid, /^[0-9a-f-]{36}$/);

    const written = await prompt("WRITE-TWO now");
    writeUuid = written._meta.corvane.uuid;
    const texts = updatesOf("agent_message_chunk").filter((c) => c.messageId && !firstAnswer.includes(c));
    const writeIds = new Set(texts.map((c) => c.messageId));
    assert.ok(!writeIds.has(id) && writeIds.size === 2, "the write turn's two messages have ids of their own");
    assert.equal(fs.readFileSync(path.join(folders.project, "two.txt"), "utf8"), "second\n");
});

test("_corvane/rewindPoint names where the conversation resumes to go back before the second message", async () => {
    const messageId = firstAnswer[0].messageId;
    const point = await adapter.request("_corvane/rewindPoint", { conversation: sessionId, messageId, sessionId });
    assert.match(point.uuid, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const last = adapter.seen.sdkMessages.filter((m) => m.message.type === "assistant" && m.message.message?.id === messageId).at(-1);
    assert.equal(point.uuid, last.message.uuid, "the first answer's last entry");
    await assert.rejects(adapter.request("_corvane/rewindPoint", { conversation: sessionId, messageId: "msg_none", sessionId }));
});

test("_corvane/rewindFiles lists the written file, then puts the files back", async () => {
    const file = path.join(folders.project, "two.txt");
    const preview = await adapter.request("_corvane/rewindFiles", { sessionId, userMessageId: writeUuid, dryRun: true });
    assert.equal(preview.canRewind, true);
    assert.deepEqual(preview.filesChanged, [file]);
    assert.ok(fs.existsSync(file), "a dry run changes nothing");
    const restored = await adapter.request("_corvane/rewindFiles", { sessionId, userMessageId: writeUuid, dryRun: false });
    assert.equal(restored.canRewind, true);
    assert.ok(!fs.existsSync(file), "the file is as it was before the message: not there");
});

test("AskUserQuestion reaches the person as a form, and the answer reaches the model", async () => {
    const before = turnRequests().length;
    assert.equal((await prompt("ASK me")).stopReason, "end_turn");
    const asked = adapter.seen.elicitations.find((e) => e.message === question);
    assert.ok(asked, `a question (${JSON.stringify(adapter.seen.elicitations)})`);
    assert.equal(asked.sessionId, sessionId);
    assert.equal(asked.mode, "form");
    const field = asked.requestedSchema.properties[question];
    assert.deepEqual(field.oneOf.map((o) => o.const), ["Teal", "Amber"]);
    assert.deepEqual(asked.requestedSchema.required, [question]);
    assert.ok(updatesOf("tool_call").some((c) => c.toolCallId === asked.toolCallId), "the question names its tool call");
    const next = turnRequests().slice(before).at(-1);
    const results = JSON.stringify(next.body.messages.at(-1));
    assert.match(results, /Amber/, "the model reads the answer");
    assert.equal(adapter.seen.permissions.filter((p) => p.toolCall?._meta?.claudeCode?.toolName === "AskUserQuestion").length, 0, "no permission ask for the question");
});

test("an interruption with priority now reaches the model while the command still runs", async () => {
    const turn = prompt("SLEEP a while");
    await waitFor("the Bash call", () => updatesOf("tool_call").some((c) => c._meta?.claudeCode?.toolName === "Bash" && c.rawInput?.command?.startsWith("sleep 20")));
    await waitFor("the command allowed", () => adapter.seen.permissions.some((p) => p.toolCall?.rawInput?.command?.startsWith("sleep 20")));
    const steered = await adapter.request("_session/steering", {
        sessionId, prompt: [{ type: "text", text: "STEER-NOW stop and listen" }], _meta: { steering: { priority: "now" } },
    });
    assert.equal(steered.outcome, "injected");
    await waitFor("the model reading the interruption", () => turnRequests().some((r) => JSON.stringify(r.body.messages).includes("STEER-NOW")), 30);
    assert.ok(!fs.existsSync(path.join(folders.project, "slept")), "the model read it before the command ended");
    await turn;
});

test("_corvane/mcpToggle switches a server off and on; _corvane/mcpReconnect connects it again", async () => {
    const stub = async () => (await adapter.request("_corvane/mcpStatus", { sessionId })).servers.find((s) => s.name === "stub");
    await waitFor("the stub connected", async () => (await stub())?.status === "connected");
    assert.deepEqual(await adapter.request("_corvane/mcpToggle", { enabled: false, serverName: "stub", sessionId }), {});
    assert.equal((await stub()).status, "disabled");
    await adapter.request("_corvane/mcpToggle", { enabled: true, serverName: "stub", sessionId });
    await waitFor("the stub connected again", async () => (await stub())?.status === "connected");
    assert.deepEqual(await adapter.request("_corvane/mcpReconnect", { serverName: "stub", sessionId }), {});
    await waitFor("the stub reconnected", async () => (await stub())?.status === "connected");
    await assert.rejects(adapter.request("_corvane/mcpToggle", { enabled: false, serverName: "no-such-server", sessionId }));
});

test("_corvane/backgroundTask sends a running Bash call to the background; _corvane/taskOutput reads its output", async () => {
    const turn = prompt("BACKGROUND this");
    const call = await waitFor("the Bash call", () => updatesOf("tool_call").find((c) => c.rawInput?.command?.startsWith("echo started-output")));
    // The call counts as running once Claude Code has started it (asked first or not); until then
    // nothing matches.
    const sent = await waitFor("the call sent to the background", async () =>
        (await adapter.request("_corvane/backgroundTask", { sessionId, toolUseId: call.toolCallId })).backgrounded, 30);
    assert.equal(sent, true);
    assert.equal((await turn).stopReason, "end_turn", "the turn goes on without the command");
    const started = await waitFor("the task started", () =>
        adapter.seen.sdkMessages.find((m) => m.message.subtype === "task_started" && m.message.tool_use_id === call.toolCallId));
    const taskId = started.message.task_id;
    const output = await waitFor("the output", async () => {
        const answer = await adapter.request("_corvane/taskOutput", { sessionId, taskId });
        return answer.output.includes("started-output") ? answer : null;
    });
    assert.equal(typeof output.truncated, "boolean");
    await adapter.request("_corvane/stopTask", { sessionId, taskId });
    assert.equal((await adapter.request("_corvane/backgroundTask", { sessionId, toolUseId: "toolu_none" })).backgrounded, false);
});

test("a background subagent's words reach the client as chunks of its own transcript", async () => {
    assert.equal((await prompt("TEAM go")).stopReason, "end_turn");
    const agent = await waitFor("the Agent call", () => updatesOf("tool_call").find((c) => c._meta?.claudeCode?.toolName === "Agent"));
    const said = () => updatesOf("agent_message_chunk").filter((c) => c._meta?.claudeCode?.parentToolUseId === agent.toolCallId).map((c) => c.content.text);
    await waitFor("the subagent's report", () => said().includes("Subagent report: the mark is made."));
    assert.ok(said().includes("Subagent starting."), `its first words (${said()})`);
    assert.ok(updatesOf("tool_call").some((c) => c._meta?.claudeCode?.parentToolUseId === agent.toolCallId && c.rawInput?.command === "touch sub-mark"), "its command");
    const ended = await waitFor("the task's notification", () => adapter.seen.sdkMessages.findIndex((m) => m.message.subtype === "task_notification" && m.message.tool_use_id === agent.toolCallId) + 1);
    assert.equal(said().filter((t) => t === "Subagent report: the mark is made.").length, 1, "the report once, not again from the notification");
    // The notification wakes the main agent for a run of its own; the next turn starts after it.
    await waitFor("the woken run's end", () => adapter.seen.sdkMessages.slice(ended).some((m) => m.message.type === "result"));
    const main = updatesOf("agent_message_chunk").filter((c) => !c._meta?.claudeCode?.parentToolUseId).map((c) => c.content.text).join("");
    assert.ok(!main.includes("Subagent"), "nothing of the subagent's in the main transcript");
});

test("remote control stays a request this program does not serve", async () => {
    await assert.rejects(adapter.request("_corvane/remoteControl", { sessionId }), (error) => error.code === -32601);
});

test("a turn the service refuses otherwise fails with Claude Code's text for it", async () => {
    await assert.rejects(prompt("FAIL-API please"), (error) => error.code !== -32000 && /Scripted refusal of the request/.test(error.message));
});

test("a turn the service refuses as unauthorised fails with -32000 and reports no sign-in", async () => {
    await waitFor("the first sign-in report", () => adapter.seen.auth.length > 0);
    assert.equal(adapter.seen.auth.at(-1).authStatus.kind, "api_key");
    await assert.rejects(prompt("FAIL-AUTH please"), (error) => error.code === -32000);
    assert.equal(adapter.seen.auth.at(-1).authStatus.kind, "none");
});

test("after a sign-in failure the restarted conversation reports the sign-in again", async () => {
    // Claude Code remembers a refused key as refused; the person gives it another one, and the
    // client starts the conversation again.
    pointClaudeAt(folders, model.url, { CLAUDE_CODE_MAX_RETRIES: "0", ANTHROPIC_API_KEY: "sk-ant-another" });
    await adapter.request("session/load", { sessionId, cwd: folders.project, mcpServers: [] });
    assert.equal((await prompt("Hello again")).stopReason, "end_turn");
    assert.equal(adapter.seen.auth.at(-1).authStatus.kind, "api_key");
});

test("as root outside a sandbox the bypass mode is not offered, and a turn runs in the default mode", { skip: process.getuid?.() !== 0 && "needs root" }, async () => {
    const rooted = startAdapter(folders, { sandbox: false });
    try {
        await rooted.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
        const opened = await rooted.request("session/new", {
            cwd: folders.project, mcpServers: [],
            _meta: { claudeCode: { options: { settings: { enabledPlugins: {} }, promptSuggestions: false } } },
        });
        const modes = opened.modes.availableModes.map((m) => m.id);
        assert.ok(!modes.includes("bypassPermissions"), `modes: ${modes}`);
        assert.equal(opened.modes.currentModeId, "default");
        const answer = await rooted.request("session/prompt", { sessionId: opened.sessionId, prompt: [{ type: "text", text: "Hello as root" }] });
        assert.equal(answer.stopReason, "end_turn");
        await assert.rejects(rooted.request("session/set_mode", { sessionId: opened.sessionId, modeId: "bypassPermissions" }));
    } finally {
        rooted.stop();
    }
});
