// The Claude Code adapter program with the real Claude Code (npm @anthropic-ai/claude-code) against
// the scripted model server: one conversation, driven over the protocol as the client drives it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
    mcpStubProgram, pointClaudeAt, privateFolders, startAdapter, startModelServer, textOf, waitFor,
} from "./support.mjs";

// The modes the client's ladder for Claude Code names, most careful first (src/agents/claude).
const claudeLadder = ["plan", "default", "acceptEdits", "auto", "bypassPermissions"];

let folders;
let model;
let adapter;
let sessionId;
let opened;

before(async () => {
    folders = privateFolders("claude-adapter");
    model = await startModelServer(folders, [
        {
            text: "Writing the file.",
            tools: [{ name: "Write", input: { file_path: path.join(folders.project, "hello.txt"), content: "hello from the model\n" } }],
        },
        { text: "The file is written." },
        { hang: true },
    ]);
    pointClaudeAt(folders, model.url);
    adapter = startAdapter(folders);
});

after(() => {
    adapter?.stop();
    model?.stop();
});

test("initialize offers loading and steering", async () => {
    const answer = await adapter.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    assert.equal(answer.protocolVersion, 1);
    assert.equal(answer.agentCapabilities.loadSession, true);
    assert.equal(answer._meta?.steering?.supported, true);
});

test("session/new opens a conversation with the ladder's modes and a stdio MCP server", async () => {
    opened = await adapter.request("session/new", {
        cwd: folders.project,
        mcpServers: [{ name: "stub", command: process.execPath, args: [mcpStubProgram], env: [] }],
        _meta: {
            claudeCode: {
                emitRawSDKMessages: [{ type: "assistant" }, { type: "result" }, { type: "user", origin: "human" }],
                options: { settings: { enabledPlugins: {} }, promptSuggestions: false, enableFileCheckpointing: true },
            },
            systemPrompt: { append: "Marker of the appended system prompt." },
        },
    });
    sessionId = opened.sessionId;
    assert.match(sessionId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(opened.modes.availableModes.map((m) => m.id), claudeLadder);
    assert.equal(opened.modes.currentModeId, "default");
    const modeOption = opened.configOptions.find((o) => o.id === "mode");
    assert.deepEqual(modeOption.options.map((o) => o.value), claudeLadder);
    assert.ok(opened.configOptions.find((o) => o.id === "model").options.length > 0);
});

test("a prompt runs a whole turn: text, the Write call completed, the file, the raw messages", async () => {
    const answer = await adapter.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "Write hello.txt" }] });
    assert.equal(answer.stopReason, "end_turn");
    const updates = adapter.seen.updates.filter((u) => u.sessionId === sessionId);
    const text = textOf(updates);
    assert.match(text, /Writing the file\./);
    assert.match(text, /The file is written\./);

    const call = updates.find((u) => u.update.sessionUpdate === "tool_call" && u.update._meta?.claudeCode?.toolName === "Write");
    assert.ok(call, "a Write tool call");
    assert.equal(call.update.kind, "edit");
    const done = updates.find((u) => u.update.sessionUpdate === "tool_call_update" && u.update.toolCallId === call.update.toolCallId && u.update.status === "completed");
    assert.ok(done, "the Write call completed");
    assert.equal(fs.readFileSync(path.join(folders.project, "hello.txt"), "utf8"), "hello from the model\n");
    assert.equal(adapter.seen.permissions[0]?.toolCall?.toolCallId, call.update.toolCallId, "the write was asked for");

    const types = adapter.seen.sdkMessages.filter((m) => m.sessionId === sessionId).map((m) => m.message.type);
    assert.ok(types.includes("assistant"), `assistant messages forwarded (${types})`);
    assert.ok(types.includes("result"), `the result forwarded (${types})`);
    assert.ok(types.includes("user"), `the person's message forwarded (${types})`);
    assert.ok(!types.includes("stream_event") && !types.includes("system"), `only the filtered types (${types})`);

    const first = model.requests().find((r) => r.api === "anthropic" && Array.isArray(r.body?.tools) && r.body.tools.length > 0);
    assert.match(JSON.stringify(first.body.system), /Marker of the appended system prompt\./);
});

test("_auth/status_update reports the sign-in Claude Code runs with", async () => {
    const report = await waitFor("an auth status", () => adapter.seen.auth[0]);
    assert.equal(typeof report.authStatus.label, "string");
    assert.equal(report.authStatus.kind, "api_key");
});

test("_corvane/mcpStatus lists the configured stdio server with its tools", async () => {
    const stub = await waitFor("the stub server connected", async () => {
        const answer = await adapter.request("_corvane/mcpStatus", { sessionId });
        const server = answer.servers.find((s) => s.name === "stub");
        return server?.status === "connected" ? server : null;
    });
    assert.deepEqual(stub.tools.map((t) => t.name), ["ping"]);
    assert.equal(stub.serverInfo?.name, "mcp-stub");
    assert.ok("error" in stub);
});

test("requests it does not serve are answered -32601", async () => {
    for (const method of ["_corvane/noSuchRequest", "_corvane/remoteControl"]) {
        await assert.rejects(adapter.request(method, { sessionId }), (error) => error.code === -32601, method);
    }
});

test("switching modes and models", async () => {
    await adapter.request("session/set_mode", { sessionId, modeId: "acceptEdits" });
    await waitFor("the mode update", () => adapter.seen.updates.find((u) => u.update.sessionUpdate === "current_mode_update" && u.update.currentModeId === "acceptEdits"));
    await assert.rejects(adapter.request("session/set_mode", { sessionId, modeId: "noSuchMode" }));
    const model = opened.configOptions.find((o) => o.id === "model").options.at(-1).value;
    const answer = await adapter.request("session/set_config_option", { sessionId, configId: "model", value: model });
    assert.equal(answer.configOptions.find((o) => o.id === "model").currentValue, model);
});

test("steering: taken into a running turn, a prompt of its own when idle", async () => {
    const steer = (text) => adapter.request("_session/steering", {
        sessionId, prompt: [{ type: "text", text }], _meta: { steering: { idleBehavior: "promptRequired" } },
    });
    assert.equal((await steer("Nothing runs")).outcome, "promptRequired");

    const before = model.requests().length;
    const turn = adapter.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "Think for a long time" }] });
    await waitFor("the model asked", () => model.requests().slice(before).some((r) => r.api === "anthropic" && r.body?.tools?.length > 0));
    const taken = await steer("Also mind the tests");
    assert.equal(taken.outcome, "injected");
    assert.match(taken._meta?.corvane?.uuid ?? "", /^[0-9a-f-]{36}$/);

    // session/cancel mid-turn ends the turn as cancelled.
    await adapter.notify("session/cancel", { sessionId });
    assert.equal((await turn).stopReason, "cancelled");
});

test("session/load continues the stored conversation", async () => {
    const loaded = await adapter.request("session/load", { sessionId, cwd: folders.project, mcpServers: [] });
    assert.deepEqual(loaded.modes.availableModes.map((m) => m.id), claudeLadder);
    const before = model.requests().length;
    const answer = await adapter.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "Anything else?" }] });
    assert.equal(answer.stopReason, "end_turn");
    const asked = model.requests().slice(before).find((r) => r.api === "anthropic" && r.body?.tools?.length > 0);
    assert.match(JSON.stringify(asked.body.messages), /Write hello\.txt/, "the earlier turn is in the conversation");
    await assert.rejects(
        adapter.request("session/load", { sessionId: "00000000-0000-4000-8000-000000000000", cwd: folders.project, mcpServers: [] }),
        (error) => error.code === -32002,
    );
});

test("a load with the fork marker continues a copy: the result names a conversation of its own", async () => {
    const filters = [{ type: "result" }];
    await adapter.request("session/load", {
        sessionId, cwd: folders.project, mcpServers: [],
        _meta: { claudeCode: { emitRawSDKMessages: filters, options: { forkSession: true } } },
    });
    const before = adapter.seen.sdkMessages.length;
    const answer = await adapter.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "And in the copy?" }] });
    assert.equal(answer.stopReason, "end_turn");
    const result = adapter.seen.sdkMessages.slice(before).find((m) => m.message.type === "result");
    assert.equal(result?.sessionId, sessionId, "notifications keep the session's protocol id");
    assert.match(result.message.session_id, /^[0-9a-f-]{36}$/);
    assert.notEqual(result.message.session_id, sessionId, "the copy is a conversation of its own");
});

test("closing its standard input ends the program", async () => {
    adapter.child.stdin.end();
    const ended = await Promise.race([adapter.exited, new Promise((resolve) => setTimeout(() => resolve(null), 30000).unref())]);
    assert.ok(ended, `the adapter still runs; its stderr:\n${adapter.stderr()}`);
});
