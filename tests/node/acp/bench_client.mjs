// The Node side of acp_bench: receives a flood of session/update notifications from the fake agent
// and reports how long it took from its "go" (sent once the agent says "ready"), either through the official SDK's client (client() over
// ndJsonStream) or with bare readline + JSON.parse.
//   node bench_client.mjs sdk|readline FAKE_AGENT SCRIPT COUNT
// Prints one JSON line: {"seconds": S, "messages": N}.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Readable, Writable } from "node:stream";
import { client, methods, ndJsonStream } from "@agentclientprotocol/sdk";

const [mode, fakeAgent, script, countText] = process.argv.slice(2);
const count = Number(countText);
const agent = spawn(fakeAgent, [script], { stdio: ["pipe", "pipe", "inherit"] });

let received = 0;
let started = 0n;
function finish() {
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  process.stdout.write(JSON.stringify({ seconds, messages: received }) + "\n");
  agent.kill("SIGKILL");
  process.exit(0);
}

if (mode === "sdk") {
  let connection;
  const app = client({ name: "acp-bench" })
    .onNotification(methods.client.session.update, () => {
      if (++received === count) finish();
    })
    .onNotification("*", ({ method }) => {
      if (method !== "ready") return;
      started = process.hrtime.bigint();
      connection.agent.notify("go", {});
    });
  connection = app.connect(ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout)));
} else if (mode === "readline") {
  const lines = createInterface({ input: agent.stdout, crlfDelay: Infinity });
  lines.on("line", (line) => {
    const message = JSON.parse(line);
    if (message.method === "session/update") {
      if (++received === count) finish();
    } else if (message.method === "ready") {
      started = process.hrtime.bigint();
      agent.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "go", params: {} }) + "\n");
    }
  });
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
agent.on("exit", () => {
  if (received < count) {
    console.error(`the agent ended after ${received} of ${count} messages`);
    process.exit(1);
  }
});
