// A scripted agent built on the official Agent Client Protocol SDK, used as a peer we did not write.
// It answers initialize and session/new, streams session/update notifications on session/prompt,
// asks session/request_permission, reports the person's choice back as a message chunk, and ends the turn.
import { Readable, Writable } from "node:stream";
import { agent, methods, ndJsonStream, PROTOCOL_VERSION } from "@agentclientprotocol/sdk";

const stream = ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));

let nextSession = 1;
const cancelled = new Set();

const app = agent({ name: "corvane-sdk-test-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => ({
    protocolVersion: Math.min(params.protocolVersion, PROTOCOL_VERSION),
    agentCapabilities: { loadSession: false },
    authMethods: [],
    agentInfo: { name: "sdk-test-agent", version: "1.0.0" },
  }))
  .onRequest(methods.agent.session.new, ({ params }) => {
    process.stderr.write(`session/new in ${params.cwd}\n`);
    return { sessionId: `sdk-session-${nextSession++}` };
  })
  .onNotification(methods.agent.session.cancel, ({ params }) => {
    cancelled.add(params.sessionId);
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    const said = params.prompt.map((block) => (block.type === "text" ? block.text : "")).join("");
    const update = (u) => client.notify(methods.client.session.update, { sessionId, update: u });

    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "You said: " } });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: said } });
    await update({
      sessionUpdate: "tool_call",
      toolCallId: "call-1",
      title: "Write notes.md",
      kind: "edit",
      status: "pending",
      rawInput: { path: "notes.md", content: "hello", options: [{ mode: "append" }] },
    });
    const answer = await client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "call-1", title: "Write notes.md", kind: "edit", status: "pending" },
      options: [
        { optionId: "allow-once", name: "Allow once", kind: "allow_once" },
        { optionId: "reject-once", name: "Reject", kind: "reject_once" },
      ],
    });
    const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : answer.outcome.outcome;
    await update({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed" });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: `permission: ${outcome}` } });
    return { stopReason: cancelled.has(sessionId) ? "cancelled" : "end_turn" };
  });

const connection = app.connect(stream);
connection.closed.then(() => process.exit(0));
