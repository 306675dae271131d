#!/usr/bin/env node
// claude-agent-acp: speaks the Agent Client Protocol on standard input and output for Claude Code,
// which it drives through the Claude Code SDK. The `claude` program comes from
// CLAUDE_CODE_EXECUTABLE; everything else in the environment (CLAUDE_CODE_ARTIFACT,
// CLAUDE_CODE_TMPDIR, …) is handed on to it unchanged.
//
// Besides the protocol's own requests it serves the client's extensions:
//   _session/steering       a message into the running turn, at the priority the client gives
//   _corvane/mcpStatus      the MCP servers as Claude Code sees them
//   _corvane/mcpToggle      switches one of them off or on
//   _corvane/mcpReconnect   connects one of them again
//   _corvane/stopTask       stops a background task
//   _corvane/backgroundTask sends a running Bash call or subagent to the background
//   _corvane/taskOutput     the end of a background command's output while it runs
//   _corvane/rewindPoint    where the conversation resumes to go back before a message
//   _corvane/rewindFiles    the files changed since a message of the person, or puts them back
//   _corvane/renameSession  retitles the conversation
// and it sends, besides session/update:
//   _claude/sdkMessage      the raw Claude Code messages that match the session's filters
//   _auth/status_update     the sign-in Claude Code runs with, whenever it changes
//   elicitation/create      Claude Code's questions to the person and MCP servers' forms
// Remote control is not offered: the SDK gives no means to switch it, so `_corvane/remoteControl`
// is answered "method not found" like any other request this program does not serve.
//
// It writes nothing to disk itself, logs what it cannot forward to standard error, and ends when
// its standard input closes.
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream, PROTOCOL_VERSION, RequestError } from "@agentclientprotocol/sdk";
import { getSessionMessages, query, renameSession } from "@anthropic-ai/claude-agent-sdk";
import {
    Inbox, matchesFilters, sessionModes, toolCallOf, toolResultUpdate, toolMemoryOf, promptToClaude, authStatusOf,
    canSkipPermissions, failureOf, failureText, signedOut, questionForm, answeredInput, resumePointAfter,
} from "./translate.mjs";

const version = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")).version ?? "0.0.0";

function log(text) {
    process.stderr.write(`claude-agent-acp: ${text}\n`);
}

// Every session this process has opened, by the protocol's session id.
const sessions = new Map();

function sessionOf(params) {
    const session = sessions.get(params?.sessionId);
    if (!session) throw RequestError.invalidParams(undefined, `no session ${params?.sessionId}`);
    return session;
}

const passThrough = (params) => params ?? {};

// Whether Claude Code may be asked to allow skipping its permission checks in this process.
const bypassGrantable = canSkipPermissions(process.getuid?.() ?? -1, process.env);

// The last sign-in reported to the client, as JSON text; a report goes out only when it changes.
let reportedAuth = null;
let reportedKind = null;

function reportAuth(authStatus) {
    const text = JSON.stringify(authStatus);
    if (text === reportedAuth) return;
    reportedAuth = text;
    reportedKind = authStatus.kind;
    notify("_auth/status_update", { authStatus });
}

// The last lines Claude Code wrote to standard error, kept to say why it could not start.
const stderrKept = 4096;

let connection;
const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));

function notify(method, params) {
    // A notification the client cannot take is logged and dropped; the session goes on.
    Promise.resolve()
        .then(() => connection.client.notify(method, params))
        .catch((error) => log(`could not send ${method}: ${error?.message ?? error}`));
}

function update(sessionId, body) {
    notify(methods.client.session.update, { sessionId, update: body });
}

// Opens a conversation: a new one, or (with `resume`) a stored one, forked when the client's
// options ask for it.
async function openSession(params, sessionId, resume) {
    if (!process.env.CLAUDE_CODE_EXECUTABLE) {
        throw RequestError.internalError(undefined, "CLAUDE_CODE_EXECUTABLE names no claude program");
    }
    const meta = params._meta ?? {};
    const claudeCode = meta.claudeCode ?? {};
    const given = typeof claudeCode.options === "object" && claudeCode.options !== null ? claudeCode.options : {};
    const mcpServers = { ...(given.mcpServers ?? {}) };
    for (const server of params.mcpServers ?? []) {
        if (server.type === "http" || server.type === "sse") {
            mcpServers[server.name] = {
                type: server.type,
                url: server.url,
                headers: Object.fromEntries((server.headers ?? []).map((h) => [h.name, h.value])),
            };
        } else {
            mcpServers[server.name] = {
                type: "stdio",
                command: server.command,
                args: server.args ?? [],
                env: Object.fromEntries((server.env ?? []).map((e) => [e.name, e.value])),
            };
        }
    }
    const systemPrompt = { type: "preset", preset: "claude_code" };
    if (typeof meta.systemPrompt?.append === "string") systemPrompt.append = meta.systemPrompt.append;

    const session = {
        id: sessionId,
        cwd: params.cwd,
        filters: Array.isArray(claudeCode.emitRawSDKMessages) ? claudeCode.emitRawSDKMessages : [],
        input: new Inbox(),
        query: null,
        mode: "default",
        model: null,
        models: [],
        tools: new Map(), // tool_use_id → {name} until the call's result
        messageId: null, // the assistant message whose chunks stream now
        conversation: null, // Claude Code's own id of the conversation (a fork's differs)
        lastError: null, // the last error Claude Code named during the running turn
        stderr: "",
        turn: null, // {resolve, reject, cancelled}
        waiting: [], // prompts that wait for the running turn to end
        permissions: new Set(), // AbortControllers of the open permission requests
        subagentCalls: new Set(), // tool_use_ids of the subagents that run, until their task ends
        subagentWords: new Map(), // tool_use_id of a subagent → the last text it said on the stream
        closed: false,
    };
    const forking = given.forkSession === true;
    const options = {
        ...given,
        cwd: params.cwd,
        systemPrompt,
        settingSources: given.settingSources ?? ["user", "project", "local"],
        mcpServers,
        additionalDirectories: [...(given.additionalDirectories ?? []), ...(params.additionalDirectories ?? [])],
        includePartialMessages: true,
        // The person's messages come back on the stream, so the client sees when a steer is taken.
        extraArgs: { ...(given.extraArgs ?? {}), "replay-user-messages": null },
        pathToClaudeCodeExecutable: process.env.CLAUDE_CODE_EXECUTABLE,
        // The settings (hooks included) go to Claude Code over its input, not on its command line
        // where any user of the machine can read them; every Claude Code the client accepts reads them there.
        settingsDelivery: given.settingsDelivery ?? "initialize",
        env: { ...process.env, ...(given.env ?? {}), CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS: "1" },
        permissionMode: given.permissionMode ?? "default",
        allowDangerouslySkipPermissions: bypassGrantable,
        canUseTool: (toolName, input, context) => toolName === "AskUserQuestion"
            ? askQuestion(session, input, context)
            : askPermission(session, toolName, input, context),
        onElicitation: (request, context) => forwardElicitation(session, request, context),
        stderr: (text) => {
            session.stderr = (session.stderr + text).slice(-stderrKept);
            process.stderr.write(text);
        },
    };
    if (!bypassGrantable && options.permissionMode === "bypassPermissions") {
        log("the bypass mode cannot be granted here (root outside a sandbox); the session asks instead");
        options.permissionMode = "default";
    }
    if (resume) {
        options.resume = resume;
        if (!forking) options.sessionId = undefined;
    } else {
        options.sessionId = sessionId;
        delete options.resume;
        delete options.forkSession;
    }
    session.mode = options.permissionMode;
    session.query = query({ prompt: session.input, options });
    let initialized;
    try {
        initialized = await session.query.initializationResult();
    } catch (error) {
        session.input.close();
        if (resume) throw RequestError.resourceNotFound(resume);
        // Claude Code's own words for why it did not start, not only the SDK's "exited with code 1".
        const reason = session.stderr.trim().split("\n").filter(Boolean).at(-1);
        throw RequestError.internalError(undefined, reason || String(error?.message ?? error));
    }
    session.models = (initialized.models ?? []).map((m) => ({ value: m.value, name: m.displayName || m.value, description: m.description }));
    session.model = given.model ?? session.models[0]?.value ?? "default";
    if (!session.models.some((m) => m.value === session.model)) session.models.unshift({ value: session.model, name: session.model });
    sessions.set(sessionId, session);
    pump(session);
    reportAuth(authStatusOf(initialized.account));
    if (Array.isArray(initialized.commands)) {
        update(sessionId, {
            sessionUpdate: "available_commands_update",
            availableCommands: initialized.commands.map((c) => ({ name: c.name, description: c.description ?? "", input: c.argumentHint ? { hint: c.argumentHint } : null })),
        });
    }
    return session;
}

function choicesOf(session) {
    const modes = sessionModes(bypassGrantable);
    return {
        modes: { currentModeId: session.mode, availableModes: modes },
        models: { currentModelId: session.model, availableModels: session.models.map((m) => ({ modelId: m.value, name: m.name, description: m.description })) },
        configOptions: [
            { id: "mode", name: "Mode", category: "mode", type: "select", currentValue: session.mode, options: modes.map((m) => ({ value: m.id, name: m.name, description: m.description })) },
            { id: "model", name: "Model", category: "model", type: "select", currentValue: session.model, options: session.models },
        ],
    };
}

// Reads Claude Code's messages for the whole life of the session: turns the person started, and
// the work Claude Code starts by itself between them (background tasks ending, wakeups).
async function pump(session) {
    try {
        for await (const message of session.query) {
            try {
                handleMessage(session, message);
            } catch (error) {
                log(`could not forward a ${message?.type} message: ${error?.stack ?? error}`);
            }
        }
    } catch (error) {
        if (!session.closed) log(`session ${session.id} ended: ${error?.message ?? error}`);
    } finally {
        const ended = !session.closed;
        session.closed = true;
        const turn = session.turn;
        session.turn = null;
        // A turn cut off by Claude Code's end fails, unless the client had cancelled it.
        if (turn?.cancelled || (turn && !ended)) turn.resolve({ stopReason: "cancelled" });
        else if (turn) turn.reject(RequestError.internalError(undefined, "Claude Code ended during the turn"));
        for (const waiting of session.waiting.splice(0)) waiting(true);
    }
}

function handleMessage(session, message) {
    // A subagent's report goes into its transcript before the client reads that the subagent ended.
    if (message.type === "system" && message.subtype === "task_notification") reportSubagent(session, message);
    if (matchesFilters(session.filters, message)) notify("_claude/sdkMessage", { sessionId: session.id, message });
    const sessionId = session.id;
    const parent = message.parent_tool_use_id ?? null;
    if (typeof message.session_id === "string" && message.session_id) session.conversation = message.session_id;
    switch (message.type) {
        case "stream_event": {
            if (parent) return;
            const event = message.event;
            // Every chunk names the assistant message it belongs to by the id Claude Code stores it
            // under, so the client can tell the messages apart and rewind to one of them later.
            if (event?.type === "message_start") {
                session.messageId = typeof event.message?.id === "string" ? event.message.id : null;
                return;
            }
            if (event?.type !== "content_block_delta") return;
            const messageId = session.messageId ? { messageId: session.messageId } : {};
            if (event.delta?.type === "text_delta" && event.delta.text)
                update(sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: event.delta.text }, ...messageId });
            else if (event.delta?.type === "thinking_delta" && event.delta.thinking)
                update(sessionId, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: event.delta.thinking }, ...messageId });
            return;
        }
        case "assistant": {
            if (!parent && message.error) session.lastError = message.error;
            // A subagent's words come only in its whole messages (its stream events are not the
            // main thread's), so they reach its transcript from here.
            if (parent) forwardSubagentText(session, parent, message.message);
            for (const block of message.message?.content ?? []) {
                if (block.type !== "tool_use" && block.type !== "server_tool_use" && block.type !== "mcp_tool_use") continue;
                const known = session.tools.has(block.id);
                session.tools.set(block.id, toolMemoryOf(block));
                const call = toolCallOf(block, parent, session.cwd);
                update(sessionId, known ? { ...call, sessionUpdate: "tool_call_update" } : call);
            }
            return;
        }
        case "user": {
            const content = message.message?.content;
            if (!Array.isArray(content)) return;
            for (const block of content) {
                if (block.type !== "tool_result") continue;
                const tool = session.tools.get(block.tool_use_id);
                session.tools.delete(block.tool_use_id);
                update(sessionId, toolResultUpdate(block, tool, message.tool_use_result, parent));
            }
            return;
        }
        case "result": {
            endOfRun(session, message);
            return;
        }
        case "system": {
            if (message.subtype === "api_retry" && message.error) session.lastError = message.error;
            if (message.subtype === "task_started" && message.task_type === "local_agent" && typeof message.tool_use_id === "string")
                session.subagentCalls.add(message.tool_use_id);
            if (message.subtype === "status" && message.permissionMode && message.permissionMode !== session.mode) {
                session.mode = message.permissionMode;
                update(sessionId, { sessionUpdate: "current_mode_update", currentModeId: session.mode });
            }
            return;
        }
        default:
            return;
    }
}

// The text blocks of a subagent's message, as chunks of that message in the subagent's transcript.
function forwardSubagentText(session, parent, body) {
    const messageId = typeof body?.id === "string" ? { messageId: body.id } : {};
    const meta = { claudeCode: { parentToolUseId: parent } };
    for (const block of body?.content ?? []) {
        if (block?.type === "text" && typeof block.text === "string" && block.text.trim()) {
            update(session.id, { sessionUpdate: "agent_message_chunk", content: { type: "text", text: block.text }, ...messageId, _meta: meta });
            session.subagentWords.set(parent, block.text.trim());
        } else if (block?.type === "thinking" && typeof block.thinking === "string" && block.thinking) {
            update(session.id, { sessionUpdate: "agent_thought_chunk", content: { type: "text", text: block.thinking }, ...messageId, _meta: meta });
        }
    }
}

// A subagent's task ended with its report: when its last words did not come on the stream, the
// report is what it said.
function reportSubagent(session, message) {
    const parent = typeof message.tool_use_id === "string" ? message.tool_use_id : null;
    if (!parent || !session.subagentCalls.has(parent)) return;
    const said = session.subagentWords.get(parent);
    session.subagentWords.delete(parent);
    session.subagentCalls.delete(parent);
    const summary = typeof message.summary === "string" ? message.summary.trim() : "";
    if (message.summary_is_report !== true || !summary || summary === said) return;
    update(session.id, {
        sessionUpdate: "agent_message_chunk",
        content: { type: "text", text: summary },
        messageId: `report-${message.task_id ?? parent}`,
        _meta: { claudeCode: { parentToolUseId: parent } },
    });
}

// A run of Claude Code's loop ended. A failed one fails the turn: with "authentication required"
// when Claude Code could not sign in (the client then knows the agent is signed out), with Claude
// Code's own text otherwise. The sign-in report follows what the run showed.
function endOfRun(session, message) {
    const failure = failureOf(message, session.lastError);
    session.lastError = null;
    if (failure === "auth") reportAuth(signedOut);
    else if (!message.is_error && reportedKind === "none") refreshAuth(session);
    const turn = session.turn;
    if (!turn) return;
    if (failure && !turn.cancelled) {
        const text = failureText(message);
        session.turn = null;
        turn.reject(failure === "auth" ? RequestError.authRequired(undefined, text) : new RequestError(-32603, text));
        nextWaiting(session);
        return;
    }
    const stop = turn.cancelled ? "cancelled"
        : message.subtype === "error_max_turns" ? "max_turn_requests"
        : message.stop_reason === "refusal" ? "refusal" : "end_turn";
    endTurn(session, stop);
}

// A turn went well after Claude Code had been found signed out: it reads its sign-in again.
function refreshAuth(session) {
    session.query.accountInfo()
        .then((account) => reportAuth(authStatusOf(account)))
        .catch((error) => log(`could not read the sign-in: ${error?.message ?? error}`));
}

function endTurn(session, stopReason) {
    const turn = session.turn;
    if (!turn) return;
    session.turn = null;
    turn.resolve({ stopReason });
    nextWaiting(session);
}

function nextWaiting(session) {
    const next = session.waiting.shift();
    if (next) next(false);
}

async function askPermission(session, toolName, input, { signal, toolUseID, suggestions }) {
    const tool = toolCallOf({ id: toolUseID, name: toolName, input }, null, session.cwd);
    const options = [
        { optionId: "allow_always", name: "Always Allow", kind: "allow_always" },
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
    ];
    const controller = new AbortController();
    session.permissions.add(controller);
    const abort = () => controller.abort();
    signal?.addEventListener("abort", abort);
    try {
        const answer = await connection.client.request(
            methods.client.session.requestPermission,
            { sessionId: session.id, toolCall: { ...tool, sessionUpdate: undefined, status: "pending" }, options },
            { signal: controller.signal },
        );
        const outcome = answer?.outcome;
        if (outcome?.outcome === "selected" && (outcome.optionId === "allow" || outcome.optionId === "allow_always")) {
            return {
                behavior: "allow",
                updatedInput: input,
                ...(outcome.optionId === "allow_always" && suggestions ? { updatedPermissions: suggestions } : {}),
            };
        }
        // A request closed without a choice (a stop withdraws the open ones this way too) is not a
        // refusal, and it does not end the run: the model is told and goes on. A stop of the turn
        // itself comes as session/cancel; a run ended here would end in an error the turn fails on.
        if (outcome?.outcome === "cancelled")
            return { behavior: "deny", message: "The person closed the request without choosing; the tool call did not run." };
        return { behavior: "deny", message: "The person refused this tool call." };
    } catch (error) {
        if (!controller.signal.aborted) log(`permission request failed: ${error?.message ?? error}`);
        // Withdrawn because the turn stops: the run ends with it.
        return { behavior: "deny", message: "The tool call was not allowed.", interrupt: controller.signal.aborted };
    } finally {
        signal?.removeEventListener("abort", abort);
        session.permissions.delete(controller);
    }
}

// Asks the client with `elicitation/create` (a question of the person, or an MCP server's form)
// and gives its answer, {action, content}; a failed or withdrawn request counts as cancelled.
async function elicit(session, params, signal) {
    const controller = new AbortController();
    session.permissions.add(controller);
    const abort = () => controller.abort();
    signal?.addEventListener("abort", abort);
    try {
        const answer = await connection.client.request("elicitation/create", { sessionId: session.id, ...params }, { signal: controller.signal });
        return typeof answer?.action === "string" ? answer : { action: "cancel" };
    } catch (error) {
        if (!controller.signal.aborted) log(`question failed: ${error?.message ?? error}`);
        return { action: "cancel", aborted: controller.signal.aborted };
    } finally {
        signal?.removeEventListener("abort", abort);
        session.permissions.delete(controller);
    }
}

// Claude Code's AskUserQuestion: the person answers the questions as a form, and the answers go
// back to Claude Code in the tool's input; anything but an answer denies the tool.
async function askQuestion(session, input, { signal, toolUseID }) {
    const form = questionForm(input);
    const answer = await elicit(session, { mode: "form", toolCallId: toolUseID, ...form }, signal);
    const answered = answer.action === "accept" ? answeredInput(input, answer.content) : null;
    if (answered) return { behavior: "allow", updatedInput: answered };
    // Unanswered, the model goes on without the answers; only a stop of the turn ends the run.
    const message = answer.action === "decline" ? "The person declined to answer the questions."
        : "The person dismissed the questions without answering them.";
    return { behavior: "deny", message, interrupt: signal?.aborted === true || answer.aborted === true };
}

// An MCP server's own elicitation takes the same road; the client declines what it cannot show.
async function forwardElicitation(session, request, { signal }) {
    const params = { mode: request.mode ?? "form", message: request.message ?? "" };
    if (params.mode === "url") Object.assign(params, { url: request.url, elicitationId: request.elicitationId ?? randomUUID() });
    else params.requestedSchema = request.requestedSchema ?? { type: "object", properties: {} };
    const answer = await elicit(session, params, signal);
    return answer.action === "accept" ? { action: "accept", content: answer.content ?? {} } : { action: answer.action === "decline" ? "decline" : "cancel" };
}

function startTurn(session, prompt, uuid, priority) {
    return new Promise((resolve, reject) => {
        session.turn = { resolve, reject, cancelled: false };
        session.lastError = null;
        session.input.push(promptToClaude(prompt, uuid, session.id, priority));
    });
}

async function prompt(params) {
    const session = sessionOf(params);
    if (session.closed) throw RequestError.internalError(undefined, "Claude Code has ended for this session");
    if (session.turn) {
        const cancelled = await new Promise((resolve) => session.waiting.push(resolve));
        if (cancelled || session.closed) return { stopReason: "cancelled" };
    }
    const uuid = randomUUID();
    const result = await startTurn(session, params.prompt, uuid, undefined);
    return { ...result, _meta: { corvane: { uuid } } };
}

async function cancel(params) {
    const session = sessions.get(params?.sessionId);
    if (!session) return;
    for (const waiting of session.waiting.splice(0)) waiting(true);
    for (const controller of session.permissions) controller.abort();
    if (!session.turn) return;
    session.turn.cancelled = true;
    try {
        await session.query.interrupt();
    } catch (error) {
        log(`interrupt failed: ${error?.message ?? error}`);
    }
}

async function setMode(session, modeId) {
    if (!sessionModes(bypassGrantable).some((m) => m.id === modeId)) throw RequestError.invalidParams(undefined, `unknown mode ${modeId}`);
    await session.query.setPermissionMode(modeId);
    session.mode = modeId;
    update(session.id, { sessionUpdate: "current_mode_update", currentModeId: modeId });
}

async function setModel(session, modelId) {
    await session.query.setModel(modelId);
    session.model = modelId;
    if (!session.models.some((m) => m.value === modelId)) session.models.push({ value: modelId, name: modelId });
}

// Steering: a message into the running turn. With no turn running, "promptRequired" asks the
// client to send it as a prompt of its own.
async function steer(params) {
    const session = sessionOf(params);
    const uuid = randomUUID();
    const priority = params._meta?.steering?.priority;
    if (session.turn) {
        session.input.push(promptToClaude(params.prompt ?? [], uuid, session.id, priority));
        return { outcome: "injected", _meta: { corvane: { uuid } } };
    }
    const idle = params._meta?.steering?.idleBehavior;
    if (idle === "promptRequired" || session.closed) return { outcome: "promptRequired" };
    startTurn(session, params.prompt ?? [], uuid, priority).catch((error) => log(`steered turn failed: ${error?.message ?? error}`));
    return { outcome: "startedNewTurn", _meta: { corvane: { uuid } } };
}

async function mcpStatus(params) {
    const session = sessionOf(params);
    const servers = await session.query.mcpServerStatus();
    return {
        servers: servers.map((s) => ({
            name: s.name,
            status: s.status,
            error: s.error ?? null,
            tools: (s.tools ?? []).map((t) => ({ name: t.name, description: t.description ?? null })),
            serverInfo: s.serverInfo ?? null,
        })),
    };
}

// The point to resume at to go back before the person's message that followed the agent's message
// `messageId`, read from the conversation Claude Code stored.
async function rewindPoint(params) {
    const session = sessionOf(params);
    const conversation = typeof params.conversation === "string" && params.conversation ? params.conversation : session.conversation ?? session.id;
    const messages = await getSessionMessages(conversation, { dir: session.cwd });
    const uuid = resumePointAfter(messages, String(params.messageId));
    if (!uuid) throw RequestError.invalidParams(undefined, `no message ${params.messageId} in conversation ${conversation}`);
    return { uuid };
}

async function rewindFiles(params) {
    const session = sessionOf(params);
    const result = await session.query.rewindFiles(String(params.userMessageId), { dryRun: params.dryRun !== false });
    return {
        canRewind: result?.canRewind === true,
        filesChanged: Array.isArray(result?.filesChanged) ? result.filesChanged : [],
        ...(result?.error ? { error: result.error } : {}),
    };
}

async function taskOutput(params) {
    const session = sessionOf(params);
    // Not in the SDK's typed face yet; without it the request is one this program does not serve.
    if (typeof session.query.getTaskOutput !== "function") throw RequestError.methodNotFound("_corvane/taskOutput");
    const answer = await session.query.getTaskOutput(String(params.taskId));
    return { output: String(answer?.output ?? ""), truncated: answer?.truncated === true };
}

const app = agent({ name: "claude-agent-acp" })
    .onRequest(methods.agent.initialize, ({ params }) => ({
        protocolVersion: Math.min(params.protocolVersion ?? PROTOCOL_VERSION, PROTOCOL_VERSION),
        agentCapabilities: {
            loadSession: true,
            promptCapabilities: { image: true, embeddedContext: true },
            mcpCapabilities: { http: true, sse: true },
        },
        authMethods: [],
        agentInfo: { name: "claude-agent-acp", title: "Claude Code", version },
        _meta: { steering: { supported: true } },
    }))
    .onRequest(methods.agent.session.new, async ({ params }) => {
        const session = await openSession(params, randomUUID(), null);
        return { sessionId: session.id, ...choicesOf(session) };
    })
    .onRequest(methods.agent.session.load, async ({ params }) => {
        const old = sessions.get(params.sessionId);
        if (old) close(old);
        const session = await openSession(params, params.sessionId, params.sessionId);
        return choicesOf(session);
    })
    .onRequest(methods.agent.session.prompt, ({ params }) => prompt(params))
    .onNotification(methods.agent.session.cancel, ({ params }) => cancel(params))
    .onRequest(methods.agent.session.setMode, async ({ params }) => {
        await setMode(sessionOf(params), params.modeId);
        return {};
    })
    .onRequest(methods.agent.session.setConfigOption, async ({ params }) => {
        const session = sessionOf(params);
        if (params.configId === "mode") await setMode(session, String(params.value));
        else if (params.configId === "model") await setModel(session, String(params.value));
        else throw RequestError.invalidParams(undefined, `unknown option ${params.configId}`);
        return { configOptions: choicesOf(session).configOptions };
    })
    .onRequest("session/set_model", passThrough, async ({ params }) => {
        await setModel(sessionOf(params), String(params.modelId));
        return {};
    })
    .onRequest("_session/steering", passThrough, ({ params }) => steer(params))
    .onRequest("_corvane/mcpStatus", passThrough, ({ params }) => mcpStatus(params))
    .onRequest("_corvane/mcpToggle", passThrough, async ({ params }) => {
        await sessionOf(params).query.toggleMcpServer(String(params.serverName), params.enabled === true);
        return {};
    })
    .onRequest("_corvane/mcpReconnect", passThrough, async ({ params }) => {
        await sessionOf(params).query.reconnectMcpServer(String(params.serverName));
        return {};
    })
    .onRequest("_corvane/stopTask", passThrough, async ({ params }) => {
        await sessionOf(params).query.stopTask(String(params.taskId));
        return {};
    })
    .onRequest("_corvane/backgroundTask", passThrough, async ({ params }) => ({
        backgrounded: await sessionOf(params).query.backgroundTasks(String(params.toolUseId)),
    }))
    .onRequest("_corvane/taskOutput", passThrough, ({ params }) => taskOutput(params))
    .onRequest("_corvane/rewindPoint", passThrough, ({ params }) => rewindPoint(params))
    .onRequest("_corvane/rewindFiles", passThrough, ({ params }) => rewindFiles(params))
    .onRequest("_corvane/renameSession", passThrough, async ({ params }) => {
        const session = sessionOf(params);
        await renameSession(session.id, String(params.title), { dir: session.cwd });
        return {};
    });

function close(session) {
    session.closed = true;
    sessions.delete(session.id);
    session.input.close();
    try {
        session.query.close();
    } catch (error) {
        log(`could not close session ${session.id}: ${error?.message ?? error}`);
    }
}

function shutDown() {
    for (const session of [...sessions.values()]) close(session);
    process.exit(0);
}

connection = app.connect(stream);
connection.closed.then(shutDown, shutDown);
process.stdin.on("end", shutDown);
process.on("SIGTERM", shutDown);
// A fault in one message's handling is logged; the sessions go on.
process.on("unhandledRejection", (error) => log(`unhandled: ${error?.stack ?? error}`));
process.on("uncaughtException", (error) => log(`uncaught: ${error?.stack ?? error}`));
