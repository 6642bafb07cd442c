// Drives `client --plugin-tools` with the MCP SDK's own stdio client, as an outside agent does,
// and prints what it saw as one JSON object. Usage: node mcp_stdio_client.mjs CLIENT_PATH
// (the address and token variables come from the environment).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const transport = new StdioClientTransport({
  command: process.argv[2],
  args: ["--plugin-tools"],
  env: {
    QUILLMARSH_PLUGIN_ADDRESS: process.env.QUILLMARSH_PLUGIN_ADDRESS,
    QUILLMARSH_PLUGIN_TOKEN: process.env.QUILLMARSH_PLUGIN_TOKEN,
  },
  stderr: "pipe",
});
let negotiated = null;
transport.setProtocolVersion = (version) => {
  negotiated = version;
};
let relayErrors = "";
const client = new Client({ name: "quillmarsh-test", version: "1.0.0" });
const seen = {};
try {
  await client.connect(transport);
  transport.stderr?.on("data", (chunk) => (relayErrors += chunk));
  seen.protocolVersion = negotiated;
  seen.server = client.getServerVersion();
  seen.capabilities = client.getServerCapabilities();
  seen.tools = (await client.listTools()).tools.map((tool) => tool.name);
  seen.echo = await client.callTool({ name: "echo", arguments: { text: "héllo" } });
  seen.fail = await client.callTool({ name: "fail", arguments: {} });
  try {
    await client.callTool({ name: "echo", arguments: { text: "far too long" } });
    seen.refusal = null;
  } catch (error) {
    seen.refusal = { code: error.code, message: error.message };
  }
  seen.ping = await client.ping();
} catch (error) {
  seen.failure = String(error && error.stack ? error.stack : error);
} finally {
  await client.close();
}
seen.relayErrors = relayErrors;
process.stdout.write(JSON.stringify(seen) + "\n");
