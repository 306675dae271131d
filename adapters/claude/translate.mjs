// What claude-agent-acp turns from one protocol into the other: prompts into Claude Code's user
// messages, Claude Code's tool calls and results into session updates, its account into a
// sign-in report; and the modes it offers. Pure functions, apart from the inbox.
import path from "node:path";

// The modes offered, in the order of the client's ladder (most careful first).
const modes = [
    { id: "plan", name: "Plan", description: "Plans and asks before changing anything" },
    { id: "default", name: "Ask", description: "Asks before each edit and command" },
    { id: "acceptEdits", name: "Accept edits", description: "Edits files without asking; asks before commands" },
    { id: "auto", name: "Auto", description: "Claude Code decides what needs asking" },
    { id: "bypassPermissions", name: "Bypass permissions", description: "Never asks" },
];

export function sessionModes() {
    return modes;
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

export function promptToClaude(prompt, uuid, sessionId) {
    return {
        type: "user",
        message: { role: "user", content: contentBlocksOf(prompt) },
        parent_tool_use_id: null,
        session_id: sessionId,
        uuid,
        origin: { kind: "human" },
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
