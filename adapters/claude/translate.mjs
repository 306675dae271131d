// What claude-agent-acp turns from one protocol into the other: prompts into Claude Code's user
// messages, Claude Code's tool calls and results into session updates, its account into a
// sign-in report, its questions into forms and the answers back; and the modes it offers. Pure
// functions, apart from the inbox.
import path from "node:path";

// The modes offered, in the order of the client's ladder (most careful first).
const modes = [
    { id: "plan", name: "Plan", description: "Plans and asks before changing anything" },
    { id: "default", name: "Ask", description: "Asks before each edit and command" },
    { id: "acceptEdits", name: "Accept edits", description: "Edits files without asking; asks before commands" },
    { id: "auto", name: "Auto", description: "Claude Code decides what needs asking" },
    { id: "bypassPermissions", name: "Bypass permissions", description: "Never asks" },
];

// Claude Code refuses to skip its permission checks as root outside a sandbox, and refuses to
// start at all when asked to allow it there; the bypass mode is then not offered.
export function canSkipPermissions(uid, environment) {
    return uid !== 0 || environment.IS_SANDBOX === "1";
}

export function sessionModes(bypass = true) {
    return bypass ? modes : modes.filter((m) => m.id !== "bypassPermissions");
}

// The user messages Claude Code reads, as an async iterable fed by the adapter.
export class Inbox {
    #items = [];
    #waiting = null;
    #closed = false;

    push(item) {
        if (this.#closed) return;
        if (this.#waiting) {
            const wake = this.#waiting;
            this.#waiting = null;
            wake({ value: item, done: false });
        } else {
            this.#items.push(item);
        }
    }

    close() {
        this.#closed = true;
        if (this.#waiting) {
            const wake = this.#waiting;
            this.#waiting = null;
            wake({ value: undefined, done: true });
        }
    }

    [Symbol.asyncIterator]() {
        return {
            next: () => {
                if (this.#items.length > 0) return Promise.resolve({ value: this.#items.shift(), done: false });
                if (this.#closed) return Promise.resolve({ value: undefined, done: true });
                return new Promise((resolve) => (this.#waiting = resolve));
            },
            return: () => {
                this.close();
                return Promise.resolve({ value: undefined, done: true });
            },
        };
    }
}

// A filter names members the message must have with those values; "origin" is compared with the
// kind of the message's origin.
export function matchesFilters(filters, message) {
    if (!message || typeof message !== "object") return false;
    return filters.some((filter) => {
        if (!filter || typeof filter !== "object") return false;
        return Object.entries(filter).every(([key, wanted]) => {
            if (key === "origin") {
                const origin = message.origin;
                return (typeof origin === "object" && origin !== null ? origin.kind : origin) === wanted;
            }
            return message[key] === wanted;
        });
    });
}

function contentBlocksOf(prompt) {
    const blocks = [];
    for (const block of prompt ?? []) {
        switch (block?.type) {
            case "text":
                blocks.push({ type: "text", text: block.text });
                break;
            case "image":
                if (block.data) blocks.push({ type: "image", source: { type: "base64", media_type: block.mimeType, data: block.data } });
                else if (block.uri) blocks.push({ type: "image", source: { type: "url", url: block.uri } });
                break;
            case "resource_link":
                blocks.push({ type: "text", text: block.uri });
                break;
            case "resource":
                if (typeof block.resource?.text === "string")
                    blocks.push({ type: "text", text: `<context ref="${block.resource.uri}">\n${block.resource.text}\n</context>` });
                break;
            default:
                break;
        }
    }
    return blocks;
}

const priorities = new Set(["now", "next", "later"]);

// `priority` is the steering priority the client gave ("now" stops the running tool call so the
// model reads the message at once); anything else leaves Claude Code's own order.
export function promptToClaude(prompt, uuid, sessionId, priority) {
    return {
        type: "user",
        message: { role: "user", content: contentBlocksOf(prompt) },
        parent_tool_use_id: null,
        session_id: sessionId,
        uuid,
        origin: { kind: "human" },
        ...(priorities.has(priority) ? { priority } : {}),
    };
}

const kinds = {
    Read: "read", Write: "edit", Edit: "edit", MultiEdit: "edit", NotebookEdit: "edit",
    Bash: "execute", BashOutput: "execute", KillShell: "execute", Monitor: "execute",
    Grep: "search", Glob: "search", LS: "search",
    WebFetch: "fetch", WebSearch: "fetch",
    Task: "think", Agent: "think", TodoWrite: "think", ExitPlanMode: "switch_mode", EnterPlanMode: "switch_mode",
};

function shortPath(file, cwd) {
    if (typeof file !== "string") return "";
    const relative = cwd ? path.relative(cwd, file) : file;
    return relative && !relative.startsWith("..") ? relative : file;
}

function titleOf(name, input, cwd) {
    const i = input ?? {};
    switch (name) {
        case "Read": return `Read ${shortPath(i.file_path, cwd)}`;
        case "Write": return `Write ${shortPath(i.file_path, cwd)}`;
        case "Edit": case "MultiEdit": return `Edit ${shortPath(i.file_path, cwd)}`;
        case "Bash": return typeof i.command === "string" ? `\`${i.command}\`` : "Terminal";
        case "Grep": return `grep ${i.pattern ?? ""}`.trim();
        case "Glob": return `Find ${i.pattern ?? ""}`.trim();
        case "WebFetch": return `Fetch ${i.url ?? ""}`.trim();
        case "WebSearch": return `Search ${i.query ?? ""}`.trim();
        case "Task": case "Agent": return i.description ?? name;
        default: return name;
    }
}

export function toolCallOf(block, parent, cwd) {
    const input = block.input ?? {};
    const call = {
        sessionUpdate: "tool_call",
        toolCallId: block.id,
        title: titleOf(block.name, input, cwd),
        kind: kinds[block.name] ?? "other",
        status: "pending",
        rawInput: input,
        _meta: { claudeCode: { toolName: block.name, ...(parent ? { parentToolUseId: parent } : {}) } },
    };
    if (typeof input.file_path === "string") call.locations = [{ path: input.file_path }];
    if (block.name === "Write" && typeof input.file_path === "string")
        call.content = [{ type: "diff", path: input.file_path, oldText: null, newText: String(input.content ?? "") }];
    else if (block.name === "Edit" && typeof input.file_path === "string")
        call.content = [{ type: "diff", path: input.file_path, oldText: String(input.old_string ?? ""), newText: String(input.new_string ?? "") }];
    return call;
}

function resultText(content) {
    if (typeof content === "string") return content;
    if (!Array.isArray(content)) return "";
    return content.filter((c) => c?.type === "text").map((c) => c.text).join("\n");
}

// What a later update of a tool call needs from its first sight: the tool's name. The whole input
// (a Write's contents among it) is not kept for the session's life.
export function toolMemoryOf(block) {
    return { name: block.name };
}

export function toolResultUpdate(block, tool, toolResponse, parent) {
    const text = resultText(block.content);
    const result = {
        sessionUpdate: "tool_call_update",
        toolCallId: block.tool_use_id,
        status: block.is_error ? "failed" : "completed",
        rawOutput: text,
        _meta: {
            claudeCode: {
                ...(tool ? { toolName: tool.name } : {}),
                ...(toolResponse !== undefined ? { toolResponse } : {}),
                ...(parent ? { parentToolUseId: parent } : {}),
            },
        },
    };
    // The diff of an edit stays the call's content; other calls show what the tool answered.
    if (text && !(tool && ["Write", "Edit"].includes(tool.name) && !block.is_error))
        result.content = [{ type: "content", content: { type: "text", text } }];
    return result;
}

// The result of a turn that failed: "auth" when Claude Code could not sign in to the service (the
// last error its assistant messages or retries named was an authentication failure), "other" for
// any other error result, none for a turn that ended well or was stopped by its limits.
export function failureOf(result, lastError) {
    if (!result?.is_error || result.subtype === "error_max_turns") return null;
    return lastError === "authentication_failed" ? "auth" : "other";
}

// The text a failed turn is reported with: Claude Code's own words for it.
export function failureText(result) {
    const words = [typeof result?.result === "string" ? result.result.trim() : "", ...(result?.errors ?? [])].filter(Boolean);
    return words.join("; ") || `Claude Code ended the turn with an error (${result?.subtype ?? "unknown"})`;
}

export const signedOut = { label: "Claude Code", kind: "none" };

// The sign-in Claude Code reports, in the client's kinds.
export function authStatusOf(account) {
    const a = account ?? {};
    const label = a.email || a.organization || a.apiKeySource || a.tokenSource || a.apiProvider || "Claude Code";
    let kind = "none";
    if (a.apiProvider === "gateway") kind = "gateway";
    else if (a.apiProvider && a.apiProvider !== "firstParty") kind = "external";
    else if (a.apiKeySource && a.apiKeySource !== "none") kind = "api_key";
    else if (a.email || a.subscriptionType || (a.tokenSource && a.tokenSource !== "none")) kind = "account";
    return { label, kind };
}

// Claude Code's AskUserQuestion as a form: one field per question, named by the question's text
// (the key Claude Code reads the answers under), its options as the choices.
export function questionForm(input) {
    const questions = Array.isArray(input?.questions) ? input.questions : [];
    const properties = {};
    for (const q of questions) {
        if (typeof q?.question !== "string") continue;
        const choices = (Array.isArray(q.options) ? q.options : [])
            .filter((o) => typeof o?.label === "string")
            .map((o) => ({ const: o.label, title: o.label, ...(typeof o.description === "string" ? { description: o.description } : {}) }));
        const field = { title: typeof q.header === "string" ? q.header : q.question, description: q.question };
        properties[q.question] = q.multiSelect === true
            ? { ...field, type: "array", items: { anyOf: choices } }
            : { ...field, type: "string", oneOf: choices };
    }
    const names = Object.keys(properties);
    return {
        message: names.length === 1 ? names[0] : names.join("\n"),
        requestedSchema: { type: "object", properties, required: names },
    };
}

// The tool input that carries the person's answers: each question's chosen label, several joined
// by ", " as Claude Code's own question dialog joins them. None when nothing was answered.
export function answeredInput(input, content) {
    if (!content || typeof content !== "object") return null;
    const answers = {};
    for (const q of Array.isArray(input?.questions) ? input.questions : []) {
        const value = content[q?.question];
        if (typeof value === "string" && value !== "") answers[q.question] = value;
        else if (Array.isArray(value) && value.length > 0) answers[q.question] = value.map(String).join(", ");
    }
    if (Object.keys(answers).length === 0) return null;
    return { ...input, answers };
}

// The point a rewind to before the person's message that followed the agent's message `messageId`
// resumes at: the last entry of the stored conversation before that next message of the person.
// `messages` are the conversation's entries in order (getSessionMessages); none when the message
// is not there.
export function resumePointAfter(messages, messageId) {
    let at = -1;
    messages.forEach((m, i) => {
        if (m?.type === "assistant" && (m.uuid === messageId || m.message?.id === messageId)) at = i;
    });
    if (at < 0) return null;
    let last = at;
    for (let i = at + 1; i < messages.length; i++) {
        const m = messages[i];
        if (m?.type === "user" && !isToolResults(m.message?.content)) break;
        last = i;
    }
    return messages[last].uuid ?? null;
}

function isToolResults(content) {
    return Array.isArray(content) && content.length > 0 && content.every((block) => block?.type === "tool_result");
}
