// A tool server built with the MCP SDK's own server, speaking JSON-RPC lines on standard input
// and output; the tests put it behind a small TCP shim that does the token handshake. Tools:
// "echo" gives its text back, "picture" returns a PNG image with a caption, "broken" fails.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const PNG = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(8)]).toString(
  "base64",
);
const schema = { type: "object", properties: { text: { type: "string" } } };
const server = new Server({ name: "sdk-fake", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [
    { name: "echo", description: "Gives the text back.", inputSchema: schema },
    { name: "picture", description: "Returns a picture.", inputSchema: { type: "object" } },
    { name: "broken", description: "Always fails.", inputSchema: { type: "object" } },
  ],
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { name, arguments: args } = request.params;
  if (name === "echo") return { content: [{ type: "text", text: `echo: ${args?.text ?? ""}` }] };
  if (name === "picture") {
    return { content: [{ type: "text", text: "a picture" }, { type: "image", data: PNG, mimeType: "image/png" }] };
  }
  return { content: [{ type: "text", text: "It broke." }], isError: true };
});
await server.connect(new StdioServerTransport());
