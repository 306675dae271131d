// The Claude Code adapter program with the real Claude Code: an ask the person leaves without an
// answer (a question dismissed or declined, a permission request closed without a choice) never
// fails the turn. Without a stop the model reads that the person did not answer and goes on; with
// a stop (session/cancel, then the ask answered as cancelled, the order the client uses) the turn
// ends cancelled.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { pointClaudeAt, privateFolders, startAdapter, startModelServer } from "./support.mjs";

const question = "Which colour should the page use?";

// The model: a request that answers tool calls gets the text of those results back; otherwise the
// person's last words pick the step.
const modelScript = `
const question = ${JSON.stringify(question)};
const lastUser = (body) => [...(body.messages ?? [])].reverse().find((m) => m.role === "user");
const blocks = (m) => (typeof m?.content === "string" ? [{ type: "text", text: m.content }] : m?.content ?? []);
export default function ({ body }) {
    const last = blocks(lastUser(body));
    const results = last.filter((b) => b.type === "tool_result");
    if (results.length > 0) return { text: "After the ask: " + JSON.stringify(results.map((r) => r.content)) };
    const words = last.filter((b) => b.type === "text" && !b.text.startsWith("<system-reminder>")).map((b) => b.text).join(" ");
    if (words.includes("ASK")) return { text: "One question first.", tools: [{ name: "AskUserQuestion", input: { questions: [{ question, header: "Colour", multiSelect: false, options: [{ label: "Teal", description: "Cool" }, { label: "Amber", description: "Warm" }] }] } }] };
    if (words.includes("RUN")) return { text: "Running it.", tools: [{ name: "Bash", input: { command: "echo ran > ran.txt", description: "Write a mark" } }] };
    return { text: "Plain answer." };
}
`;

let folders;
let model;
let adapter;
let sessionId;
// What the client does with the ask of the running case: {stop, answer}.
let current = null;

async function settle(answer) {
    if (current.stop) await adapter.notify("session/cancel", { sessionId });
    return answer;
}

before(async () => {
    folders = privateFolders("claude-asks");
    model = await startModelServer(folders, modelScript);
    pointClaudeAt(folders, model.url, { CLAUDE_CODE_MAX_RETRIES: "0" });
    adapter = startAdapter(folders, {
        permission: (params) => (params.toolCall?.rawInput?.command?.startsWith("echo ran") ? settle(current.answer) : { outcome: { outcome: "selected", optionId: "allow" } }),
        answer: () => settle(current.answer),
    });
    await adapter.request("initialize", { protocolVersion: 1, clientCapabilities: { elicitation: { form: {} } } });
    const opened = await adapter.request("session/new", {
        cwd: folders.project,
        mcpServers: [],
        _meta: { claudeCode: { options: { settings: { enabledPlugins: {} }, promptSuggestions: false } } },
    });
    sessionId = opened.sessionId;
});

after(() => {
    adapter?.stop();
    model?.stop();
});

const textSince = (before) => adapter.seen.updates.slice(before)
    .filter((u) => u.sessionId === sessionId && u.update.sessionUpdate === "agent_message_chunk" && !u.update._meta?.claudeCode?.parentToolUseId)
    .map((u) => u.update.content?.text ?? "").join("");

const kinds = [
    { what: "a question dismissed", words: "ASK me", answer: { action: "cancel" }, told: /dismissed the questions/ },
    { what: "a question declined", words: "ASK me", answer: { action: "decline" }, told: /declined to answer/ },
    { what: "a permission request closed without a choice", words: "RUN it", answer: { outcome: { outcome: "cancelled" } }, told: /closed the request without choosing/ },
];

for (const kind of kinds) {
    for (const stop of [false, true]) {
        test(`${kind.what}, ${stop ? "with" : "without"} a stop: the prompt resolves ${stop ? "cancelled" : "and the model goes on"}`, async () => {
            current = { stop, answer: kind.answer };
            const before = adapter.seen.updates.length;
            const asked = adapter.seen.permissions.length + adapter.seen.elicitations.length;
            let outcome;
            try {
                outcome = await adapter.request("session/prompt", { sessionId, prompt: [{ type: "text", text: kind.words }] });
            } catch (error) {
                assert.fail(`the prompt was refused: ${error?.message ?? error}`);
            }
            assert.equal(adapter.seen.permissions.length + adapter.seen.elicitations.length, asked + 1, "the ask reached the client");
            if (stop) {
                assert.equal(outcome.stopReason, "cancelled");
            } else {
                assert.equal(outcome.stopReason, "end_turn");
                assert.match(textSince(before), kind.told, "the model read that the person did not answer");
            }
            assert.ok(!fs.existsSync(path.join(folders.project, "ran.txt")), "the command did not run");
            // The conversation goes on.
            current = null;
            assert.equal((await adapter.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "Anything" }] })).stopReason, "end_turn");
        });
    }
}
