#!/usr/bin/env node
// A scripted stand-in for a model service, so that real agents (Claude Code, Codex, opencode) run
// whole turns offline in tests. It speaks three streaming APIs:
//   POST …/v1/messages            Anthropic Messages (Claude Code)
//   POST …/v1/responses           OpenAI Responses (Codex)
//   POST …/v1/chat/completions    OpenAI chat completions (opencode)
// Usage: node model_server.mjs --script FILE [--log FILE] [--port-file FILE]
// It listens on a free loopback port, prints "listening PORT" on its standard output, and exits
// when its standard input closes (or on SIGTERM): started by hand, keep its input open, as in
// `sleep infinity | node model_server.mjs --script steps.json`; with `< /dev/null` it ends at once.
//
// The script is a JSON file holding an array of steps, or an ES module whose default export is such
// an array or a function ({api, body, index}) => step. Every request that offers tools is a turn of
// the conversation and takes the next step; a request without tools (titles, summaries) is answered
// with the text "Scripted title" and takes none. When the steps run out the answer is "Done.".
// A step: {"text": "…", "tools": [{"name": "Write", "input": {…}}], "hang": false}
//   text   streamed first, as one text block
//   tools  tool calls after the text (the turn then ends asking for their results)
//   hang   the answer starts and never ends, until the agent drops the request (a turn to cancel)
//   error  {"status": 401, "type": "authentication_error", "message": "…"}: the request is refused
//          with that HTTP status and the service's error body, and nothing is streamed
// Each request is appended to the log as one JSON line {"index", "api", "path", "body"}; a step's
// index counts only the requests that took a step.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";

const args = process.argv.slice(2);
function option(name) {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : undefined;
}
const scriptPath = option("--script");
const logPath = option("--log");
const portFile = option("--port-file");
const bodyLimit = 32 * 1024 * 1024;

let script = [];
if (scriptPath) {
    script = scriptPath.endsWith(".json")
        ? JSON.parse(fs.readFileSync(scriptPath, "utf8"))
        : (await import(pathToFileURL(path.resolve(scriptPath)).href)).default;
}
let turns = 0;
let requests = 0;

function nextStep(api, body) {
    const index = turns++;
    if (typeof script === "function") return script({ api, body, index }) ?? { text: "Done." };
    return script[index] ?? { text: "Done." };
}

function offersTools(body) {
    return Array.isArray(body?.tools) && body.tools.length > 0;
}

function log(entry) {
    if (logPath) fs.appendFileSync(logPath, JSON.stringify(entry) + "\n");
}

function sse(res, event, data) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`);
}

function startStream(res) {
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
}

// A hanging answer keeps the connection until the agent closes it.
function hang(res) {
    const timer = setInterval(() => res.write(": waiting\n\n"), 1000);
    res.on("close", () => clearInterval(timer));
}

const id = (prefix) => `${prefix}_${Date.now().toString(36)}${(requests++).toString(36)}`;

// The service's refusal of a request, in the Anthropic API's error form.
function refuse(res, error) {
    res.writeHead(error.status ?? 500, { "content-type": "application/json" });
    res.end(JSON.stringify({ type: "error", error: { type: error.type ?? "api_error", message: error.message ?? "Scripted failure" } }));
}

function anthropic(req, res, body) {
    const step = offersTools(body) ? nextStep("anthropic", body) : { text: "Scripted title" };
    if (step.error) return refuse(res, step.error);
    const blocks = [];
    if (step.text) blocks.push({ type: "text", text: step.text });
    for (const tool of step.tools ?? []) blocks.push({ type: "tool_use", id: id("toolu"), name: tool.name, input: tool.input ?? {} });
    const stopReason = (step.tools ?? []).length > 0 ? "tool_use" : "end_turn";
    const message = {
        id: id("msg"), type: "message", role: "assistant", model: body.model ?? "scripted",
        content: [], stop_reason: null, stop_sequence: null,
        usage: { input_tokens: 10, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
    };
    if (!body.stream) {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ ...message, content: blocks, stop_reason: stopReason, usage: { input_tokens: 10, output_tokens: 5 } }));
        return;
    }
    startStream(res);
    sse(res, "message_start", { type: "message_start", message });
    if (step.hang) return hang(res);
    blocks.forEach((block, index) => {
        if (block.type === "text") {
            sse(res, "content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } });
            sse(res, "content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: block.text } });
        } else {
            sse(res, "content_block_start", {
                type: "content_block_start", index, content_block: { type: "tool_use", id: block.id, name: block.name, input: {} },
            });
            sse(res, "content_block_delta", {
                type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) },
            });
        }
        sse(res, "content_block_stop", { type: "content_block_stop", index });
    });
    sse(res, "message_delta", { type: "message_delta", delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 5 } });
    sse(res, "message_stop", { type: "message_stop" });
    res.end();
}

function responses(req, res, body) {
    const step = offersTools(body) ? nextStep("responses", body) : { text: "Scripted title" };
    const responseId = id("resp");
    const base = { id: responseId, object: "response", created_at: Math.floor(Date.now() / 1000), model: body.model ?? "scripted", status: "in_progress", output: [] };
    startStream(res);
    const event = (type, data) => sse(res, type, { type, ...data });
    event("response.created", { response: base });
    if (step.hang) return hang(res);
    const output = [];
    if (step.text) {
        const itemId = id("msg");
        const index = output.length;
        event("response.output_item.added", { output_index: index, item: { type: "message", id: itemId, role: "assistant", status: "in_progress", content: [] } });
        event("response.content_part.added", { output_index: index, item_id: itemId, content_index: 0, part: { type: "output_text", text: "", annotations: [] } });
        event("response.output_text.delta", { output_index: index, item_id: itemId, content_index: 0, delta: step.text });
        event("response.output_text.done", { output_index: index, item_id: itemId, content_index: 0, text: step.text });
        const item = { type: "message", id: itemId, role: "assistant", status: "completed", content: [{ type: "output_text", text: step.text, annotations: [] }] };
        event("response.output_item.done", { output_index: index, item });
        output.push(item);
    }
    for (const tool of step.tools ?? []) {
        const index = output.length;
        const item = { type: "function_call", id: id("fc"), call_id: id("call"), name: tool.name, arguments: JSON.stringify(tool.input ?? {}), status: "completed" };
        event("response.output_item.added", { output_index: index, item: { ...item, arguments: "", status: "in_progress" } });
        event("response.function_call_arguments.done", { output_index: index, item_id: item.id, arguments: item.arguments });
        event("response.output_item.done", { output_index: index, item });
        output.push(item);
    }
    const usage = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 };
    event("response.completed", { response: { ...base, status: "completed", output, usage } });
    res.end();
}

function chatCompletions(req, res, body) {
    const step = offersTools(body) ? nextStep("chat", body) : { text: "Scripted title" };
    const chunkBase = { id: id("chatcmpl"), object: "chat.completion.chunk", created: Math.floor(Date.now() / 1000), model: body.model ?? "scripted" };
    const tools = step.tools ?? [];
    const finish = tools.length > 0 ? "tool_calls" : "stop";
    if (!body.stream) {
        const message = { role: "assistant", content: step.text ?? null };
        if (tools.length > 0)
            message.tool_calls = tools.map((tool) => ({ id: id("call"), type: "function", function: { name: tool.name, arguments: JSON.stringify(tool.input ?? {}) } }));
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ ...chunkBase, object: "chat.completion", choices: [{ index: 0, message, finish_reason: finish }], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } }));
        return;
    }
    startStream(res);
    const chunk = (delta, finishReason = null) => sse(res, null, { ...chunkBase, choices: [{ index: 0, delta, finish_reason: finishReason }] });
    chunk({ role: "assistant", content: "" });
    if (step.hang) return hang(res);
    if (step.text) chunk({ content: step.text });
    tools.forEach((tool, index) => {
        chunk({ tool_calls: [{ index, id: id("call"), type: "function", function: { name: tool.name, arguments: JSON.stringify(tool.input ?? {}) } }] });
    });
    chunk({}, finish);
    sse(res, null, { ...chunkBase, choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
    sse(res, null, "[DONE]");
    res.end();
}

const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
        size += chunk.length;
        if (size > bodyLimit) {
            res.writeHead(413).end();
            req.destroy();
            return;
        }
        chunks.push(chunk);
    });
    req.on("end", () => {
        if (res.writableEnded) return;
        const pathname = new URL(req.url, "http://localhost").pathname;
        let body = null;
        try {
            body = chunks.length > 0 ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : null;
        } catch {
            body = null;
        }
        const api = pathname.endsWith("/messages") ? "anthropic"
            : pathname.endsWith("/responses") ? "responses"
            : pathname.endsWith("/chat/completions") ? "chat" : "other";
        log({ index: turns, api, method: req.method, path: req.url, body });
        try {
            if (req.method === "POST" && api === "anthropic") return anthropic(req, res, body ?? {});
            if (req.method === "POST" && api === "responses") return responses(req, res, body ?? {});
            if (req.method === "POST" && api === "chat") return chatCompletions(req, res, body ?? {});
            if (pathname.endsWith("/count_tokens")) {
                res.writeHead(200, { "content-type": "application/json" });
                return res.end(JSON.stringify({ input_tokens: 10 }));
            }
            if (req.method === "GET" && pathname.endsWith("/models")) {
                res.writeHead(200, { "content-type": "application/json" });
                return res.end(JSON.stringify({ object: "list", data: [] }));
            }
            res.writeHead(404, { "content-type": "application/json" });
            res.end(JSON.stringify({ error: { type: "not_found", message: `no scripted answer for ${req.method} ${pathname}` } }));
        } catch (error) {
            process.stderr.write(`model server: ${error?.stack ?? error}\n`);
            if (!res.headersSent) res.writeHead(500);
            res.end();
        }
    });
});

server.listen(0, "127.0.0.1", () => {
    const { port } = server.address();
    if (portFile) fs.writeFileSync(portFile, String(port));
    process.stdout.write(`listening ${port}\n`);
});
// The server ends with whoever started it.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
process.on("SIGTERM", () => process.exit(0));
