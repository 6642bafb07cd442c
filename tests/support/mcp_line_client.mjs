// Drives one relay (`client FLAG`) with the MCP SDK's own stdio client, as an outside agent does,
// one request per input line, so a test can decide each call from the answers before it.
// Usage: node mcp_line_client.mjs CLIENT_PATH FLAG ADDRESS_VARIABLE TOKEN_VARIABLE
// Input lines: {"list": true} or {"name": "...", "arguments": {...}}; output: one line each,
// {"ok": result} or {"error": {"code", "message"}}; the first output line reports the server.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [command, flag, addressVariable, tokenVariable] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command,
  args: [flag],
  env: { [addressVariable]: process.env[addressVariable], [tokenVariable]: process.env[tokenVariable] },
  stderr: "pipe",
});
const client = new Client({ name: "quillmarsh-test", version: "1.0.0" });
const print = (value) => process.stdout.write(JSON.stringify(value) + "\n");
try {
  await client.connect(transport);
  print({ ok: { server: client.getServerVersion() } });
} catch (error) {
  print({ error: { message: String(error) } });
  process.exit(1);
}
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const request = JSON.parse(line);
  try {
    if (request.list) {
      print({ ok: await client.listTools() });
    } else {
      print({ ok: await client.callTool({ name: request.name, arguments: request.arguments }, undefined, { timeout: 120000 }) });
    }
  } catch (error) {
    print({ error: { code: error.code, message: error.message } });
  }
}
await client.close();
