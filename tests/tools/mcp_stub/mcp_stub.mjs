#!/usr/bin/env node
// The smallest stdio MCP server: one tool, "ping", that answers "pong". Agents under test list it
// among their MCP servers. Plain Node, one JSON-RPC message per line.
import { createInterface } from "node:readline";

const reply = (id, result) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id, result }) + "\n");
const tools = [{ name: "ping", description: "Answers pong.", inputSchema: { type: "object", properties: {} } }];

createInterface({ input: process.stdin, crlfDelay: Infinity }).on("line", (line) => {
    let message;
    try {
        message = JSON.parse(line);
    } catch {
        return;
    }
    if (message.id === undefined || message.id === null) return;
    switch (message.method) {
        case "initialize":
            return reply(message.id, {
                protocolVersion: message.params?.protocolVersion ?? "2025-06-18",
                capabilities: { tools: {} },
                serverInfo: { name: "mcp-stub", version: "1.0.0" },
            });
        case "tools/list":
            return reply(message.id, { tools });
        case "tools/call":
            return reply(message.id, { content: [{ type: "text", text: "pong" }] });
        case "ping":
            return reply(message.id, {});
        default:
            process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "Method not found" } }) + "\n");
    }
});
