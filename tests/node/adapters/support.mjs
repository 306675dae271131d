// Shared pieces of the adapter tests: private folders, the scripted model server, the adapter
// program driven by a client on the protocol's SDK, and waits with deadlines.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { Readable, Writable } from "node:stream";
import { fileURLToPath } from "node:url";
import { client, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repository = path.resolve(here, "../../..");
export const claudeProgram = fs.realpathSync(path.join(here, "node_modules/.bin/claude"));
export const adapterProgram = path.join(repository, "adapters/claude/claude-agent-acp.mjs");
export const modelServerProgram = path.join(repository, "tests/tools/model_server/model_server.mjs");
export const mcpStubProgram = path.join(repository, "tests/tools/mcp_stub/mcp_stub.mjs");

// Waits until `probe` gives a truthy value; fails with `what` at the deadline.
export async function waitFor(what, probe, seconds = 60) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
        const value = await probe();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// A private HOME with XDG folders and a project folder, under the environment's temp folder.
export function privateFolders(name) {
    const root = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), `${name}-`));
    const folders = {
        root,
        home: path.join(root, "home"),
        project: path.join(root, "project"),
        claudeTmp: path.join(root, "claude-tmp"),
    };
    for (const folder of [folders.home, folders.project, folders.claudeTmp, ...["config", "data", "cache", "state"].map((x) => path.join(root, "home", `.${x}`))])
        fs.mkdirSync(folder, { recursive: true });
    return folders;
}

export function privateEnvironment(folders, extra = {}) {
    return {
        PATH: process.env.PATH,
        HOME: folders.home,
        XDG_CONFIG_HOME: path.join(folders.home, ".config"),
        XDG_DATA_HOME: path.join(folders.home, ".data"),
        XDG_CACHE_HOME: path.join(folders.home, ".cache"),
        XDG_STATE_HOME: path.join(folders.home, ".state"),
        TMPDIR: folders.root,
        LANG: "C.UTF-8",
        ...extra,
    };
}

// Starts the model server with `steps`, a list of steps or the text of a script module; gives its
// base address, its request log and a stop.
export async function startModelServer(folders, steps) {
    const module = typeof steps === "string";
    const script = path.join(folders.root, module ? "model-script.mjs" : "model-script.json");
    const log = path.join(folders.root, "model-requests.jsonl");
    fs.writeFileSync(script, module ? steps : JSON.stringify(steps));
    const child = spawn(process.execPath, [modelServerProgram, "--script", script, "--log", log], { stdio: ["pipe", "pipe", "inherit"] });
    const port = await new Promise((resolve, reject) => {
        const lines = createInterface({ input: child.stdout });
        lines.once("line", (line) => resolve(Number(line.split(" ")[1])));
        child.once("exit", () => reject(new Error("the model server ended before it listened")));
    });
    return {
        url: `http://127.0.0.1:${port}`,
        requests: () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []),
        stop: () => child.kill("SIGKILL"),
    };
}

// Points Claude Code at the model server through the private HOME's settings, as the client does;
// `env` adds to the environment those settings give Claude Code.
export function pointClaudeAt(folders, url, env = {}) {
    fs.mkdirSync(path.join(folders.home, ".claude"), { recursive: true });
    fs.writeFileSync(
        path.join(folders.home, ".claude", "settings.json"),
        JSON.stringify({ env: { ANTHROPIC_BASE_URL: url, ANTHROPIC_API_KEY: "sk-ant-test", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", ...env } }),
    );
}

// Starts the adapter program and connects a client to it. Everything the adapter sends is kept
// in `seen`; permission requests are answered with `permission` (default: allow once): an option id,
// or a function of the request that gives the whole answer; questions (`elicitation/create`) with
// what `answer` gives for them (default: cancel). `sandbox` false leaves IS_SANDBOX out of the
// environment.
export function startAdapter(folders, { permission = "allow", answer = () => ({ action: "cancel" }), sandbox = true } = {}) {
    const child = spawn(process.execPath, [adapterProgram], {
        cwd: folders.project,
        env: privateEnvironment(folders, {
            CLAUDE_CODE_EXECUTABLE: claudeProgram,
            CLAUDE_CODE_ARTIFACT: "1",
            CLAUDE_CODE_TMPDIR: folders.claudeTmp,
            ...(sandbox ? { IS_SANDBOX: "1" } : {}),
        }),
        stdio: ["pipe", "pipe", "pipe"],
    });
    const stderr = [];
    child.stderr.on("data", (chunk) => stderr.push(chunk.toString()));
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    const seen = { updates: [], sdkMessages: [], auth: [], permissions: [], elicitations: [], other: [] };
    const app = client({ name: "adapter-test" })
        .onNotification(methods.client.session.update, ({ params }) => seen.updates.push(params))
        .onRequest(methods.client.session.requestPermission, ({ params }) => {
            seen.permissions.push(params);
            return typeof permission === "function" ? permission(params) : { outcome: { outcome: "selected", optionId: permission } };
        })
        .onRequest(methods.client.elicitation.create, ({ params }) => {
            seen.elicitations.push(params);
            return answer(params);
        })
        .onNotification("*", ({ method, params }) => {
            if (method === "_claude/sdkMessage") seen.sdkMessages.push(params);
            else if (method === "_auth/status_update") seen.auth.push(params);
            else seen.other.push({ method, params });
        });
    const connection = app.connect(ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
    return {
        child,
        seen,
        exited,
        stderr: () => stderr.join(""),
        request: (method, params) => connection.agent.request(method, params),
        notify: (method, params) => connection.agent.notify(method, params),
        stop: () => child.kill("SIGKILL"),
    };
}

export function textOf(updates, kind = "agent_message_chunk") {
    return updates.filter((u) => u.update.sessionUpdate === kind).map((u) => u.update.content?.text ?? "").join("");
}
