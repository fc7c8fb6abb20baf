// An MCP server built with the official SDK, for the MCP client tests: a few tools with
// known answers, its tool list paged two at a time. `node mcp_tool_server.mjs` speaks over
// stdio; with `--http` it listens on a loopback port (printed as "PORT <n>") with the
// streamable HTTP transport, one session per client.
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const tools = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] } },
  { name: 'Get-Issue', description: 'Names an issue', inputSchema: { type: 'object', properties: { id: { type: 'number' } } } },
  { name: 'mixed', description: 'Two texts around an image', inputSchema: { type: 'object' } },
  { name: 'image_only', description: 'An image alone', inputSchema: { type: 'object' } },
  { name: 'big', description: 'A long answer', inputSchema: { type: 'object', properties: { ascii: { type: 'number' }, tail: { type: 'string' } } } },
  { name: 'sleep', description: 'Answers after a while', inputSchema: { type: 'object', properties: { ms: { type: 'number' } } } },
  { name: 'broken', description: 'Reports a failure', inputSchema: { type: 'object' } },
  { name: 'args', description: 'Tells whether it got arguments', inputSchema: { type: 'object' } },
];
const pixel = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function makeServer() {
  const server = new Server({ name: 'kestovan-test-tools', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const start = Number(req.params?.cursor ?? 0);
    const page = tools.slice(start, start + 2);
    const next = start + 2 < tools.length ? String(start + 2) : undefined;
    return next ? { tools: page, nextCursor: next } : { tools: page };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    const a = req.params.arguments ?? {};
    switch (req.params.name) {
      case 'echo': return { content: [{ type: 'text', text: `echo:${a.text}` }] };
      case 'Get-Issue': return { content: [{ type: 'text', text: `issue ${a.id}` }] };
      case 'mixed': return { content: [{ type: 'text', text: 'a' }, { type: 'image', data: pixel, mimeType: 'image/png' }, { type: 'text', text: 'b' }] };
      case 'image_only': return { content: [{ type: 'image', data: pixel, mimeType: 'image/png' }] };
      case 'big': return { content: [{ type: 'text', text: 'x'.repeat(a.ascii ?? 0) + (a.tail ?? '') }] };
      case 'sleep': await new Promise((r) => setTimeout(r, a.ms ?? 0)); return { content: [{ type: 'text', text: 'woke' }] };
      case 'broken': return { isError: true, content: [{ type: 'text', text: 'disk on fire' }] };
      case 'args': return { content: [{ type: 'text', text: req.params.arguments === undefined ? 'none' : JSON.stringify(a) }] };
      default: throw new Error(`unknown tool ${req.params.name}`);
    }
  });
  return server;
}

if (process.argv.includes('--http')) {
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (sid) { res.writeHead(404).end(); return; }
      transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID(), onsessioninitialized: (id) => sessions.set(id, transport) });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
  httpServer.listen(0, '127.0.0.1', () => console.log(`PORT ${httpServer.address().port}`));
} else {
  await makeServer().connect(new StdioServerTransport());
}
