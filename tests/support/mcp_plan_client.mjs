// Drives the relay (`client FLAG`) with the MCP SDK's own stdio client, as an outside agent does,
// through a plan of steps, and prints what each step gave as one JSON array. Usage:
//   node mcp_plan_client.mjs CLIENT_PATH FLAG PLAN_JSON
// PLAN_JSON is a list of {"list": true} or {"call": NAME, "arguments": {...}}; a step the server
// refuses gives {"code", "message"}. Every QUILLMARSH_ variable of the environment is passed on.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [clientPath, flag, planText] = process.argv.slice(2);
const env = {};
for (const [name, value] of Object.entries(process.env)) {
  if (name.startsWith("QUILLMARSH_")) env[name] = value;
}
const transport = new StdioClientTransport({ command: clientPath, args: [flag], env, stderr: "pipe" });
const client = new Client({ name: "quillmarsh-test", version: "1.0.0" });
const seen = { steps: [] };
try {
  await client.connect(transport);
  seen.server = client.getServerVersion();
  for (const step of JSON.parse(planText)) {
    try {
      if (step.list) {
        seen.steps.push(await client.listTools());
      } else {
        seen.steps.push(await client.callTool({ name: step.call, arguments: step.arguments }));
      }
    } catch (error) {
      seen.steps.push({ code: error.code, message: error.message });
    }
  }
} catch (error) {
  seen.failure = String(error && error.stack ? error.stack : error);
} finally {
  await client.close();
}
process.stdout.write(JSON.stringify(seen) + "\n");
