// Drives `client --team-tools` with the MCP SDK's own stdio client, one step per input line, as
// an outside agent does. Usage: node team_mcp_client.mjs CLIENT_PATH (the address and token
// variables come from the environment). Input lines: {"list":true} or {"call":NAME,
// "arguments":{...}}; each prints one JSON line: the tools, the call's result, or {"error":...}.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const transport = new StdioClientTransport({
  command: process.argv[2],
  args: ["--team-tools"],
  env: {
    QUILLMARSH_TEAM_ADDRESS: process.env.QUILLMARSH_TEAM_ADDRESS,
    QUILLMARSH_TEAM_TOKEN: process.env.QUILLMARSH_TEAM_TOKEN,
  },
  stderr: "pipe",
});
const client = new Client({ name: "quillmarsh-test", version: "1.0.0" });
const print = (value) => process.stdout.write(JSON.stringify(value) + "\n");
try {
  await client.connect(transport);
  print({ connected: true });
  const lines = createInterface({ input: process.stdin });
  for await (const line of lines) {
    const step = JSON.parse(line);
    try {
      if (step.list) {
        print({ tools: (await client.listTools()).tools });
      } else {
        print(await client.callTool({ name: step.call, arguments: step.arguments ?? {} }, undefined, { timeout: 400000 }));
      }
    } catch (error) {
      print({ error: { code: error.code, message: error.message } });
    }
  }
} catch (error) {
  print({ failure: String(error && error.stack ? error.stack : error) });
} finally {
  await client.close();
}
