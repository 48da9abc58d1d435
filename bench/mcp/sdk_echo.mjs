// The official TypeScript SDK client calling server-everything's echo tool,
// for comparison with our client. Connects once, then for every count N read
// from standard input makes N calls and writes the nanoseconds they took.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [serverScript] = process.argv.slice(2);
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [serverScript, "stdio"], stderr: "ignore" }));
await client.listTools();
process.stdout.write("ready\n");

for await (const line of createInterface({ input: process.stdin })) {
  const n = Number(line);
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    await client.callTool({ name: "echo", arguments: { message: "hello" } });
  }
  process.stdout.write(`${process.hrtime.bigint() - start}\n`);
}
await client.close();
