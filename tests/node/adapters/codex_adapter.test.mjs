// The Codex adapter program as the build ships it (the launcher beside corvane, CORVANE_CODEX_ACP)
// against the scripted model server: the configuration the client hands it in CODEX_CONFIG reaches
// the model — the session's instructions are in the request, a switched-off MCP server's tools are not.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { after, test } from "node:test";
import { client, methods, ndJsonStream } from "@agentclientprotocol/sdk";
import { mcpStubProgram, privateEnvironment, privateFolders, repository, startModelServer } from "./support.mjs";

const launcher = process.env.CORVANE_CODEX_ACP ?? path.join(repository, "build/dev/src/app/codex-acp");
const instructions = "Marker of the session's instructions: answer in haiku.";
const cleanups = [];
after(() => cleanups.forEach((cleanup) => cleanup()));

test("CODEX_CONFIG's instructions and switched-off servers reach the model's request", { skip: !fs.existsSync(launcher) && `no ${launcher}` }, async () => {
    const folders = privateFolders("codex-adapter");
    const model = await startModelServer(folders, [{ text: "Haiku follows." }]);
    cleanups.push(model.stop);
    const codexHome = path.join(folders.home, ".codex");
    fs.mkdirSync(codexHome, { recursive: true });
    fs.writeFileSync(path.join(codexHome, "config.toml"), [
        'model = "gpt-5.1-codex"',
        'model_provider = "scripted"',
        "[model_providers.scripted]",
        'name = "scripted"',
        `base_url = "${model.url}/v1"`,
        'env_key = "SCRIPTED_API_KEY"',
        'wire_api = "responses"',
        "[mcp_servers.stub]",
        `command = ${JSON.stringify(process.execPath)}`,
        `args = [${JSON.stringify(mcpStubProgram)}]`,
        "",
    ].join("\n"));
    // Codex's TMPDIR must not hold its home.
    const tmp = fs.mkdtempSync(path.join(path.dirname(folders.root), "codex-tmp-"));
    cleanups.push(() => fs.rmSync(tmp, { recursive: true, force: true }));
    const child = spawn(launcher, [], {
        cwd: folders.project,
        env: {
            ...privateEnvironment(folders),
            TMPDIR: tmp,
            SCRIPTED_API_KEY: "test",
            CODEX_CONFIG: JSON.stringify({ developer_instructions: instructions, "mcp_servers.stub.enabled": false }),
        },
        stdio: ["pipe", "pipe", "inherit"],
        detached: true,
    });
    // The native program outlives its Node launcher when only the launcher is killed.
    cleanups.push(() => {
        try {
            process.kill(-child.pid, "SIGKILL");
        } catch {}
    });
    const connection = client({ name: "adapter-test" })
        .onNotification(methods.client.session.update, () => {})
        .onRequest(methods.client.session.requestPermission, () => ({ outcome: { outcome: "cancelled" } }))
        .connect(ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
    await connection.agent.request("initialize", { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId } = await connection.agent.request("session/new", { cwd: folders.project, mcpServers: [] });
    const answer = await connection.agent.request("session/prompt", { sessionId, prompt: [{ type: "text", text: "Say something" }] });
    assert.equal(answer.stopReason, "end_turn");

    const asked = model.requests().find((r) => r.api === "responses" && r.body?.tools?.length > 0);
    assert.ok(asked, "the model was asked");
    assert.ok(JSON.stringify(asked.body).includes(instructions), "the instructions are in the request");
    const tools = asked.body.tools.map((t) => t.name ?? t.type);
    assert.ok(!tools.some((name) => /stub/.test(name)), `the switched-off server offers no tools (${tools})`);
});
