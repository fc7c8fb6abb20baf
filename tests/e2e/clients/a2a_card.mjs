// Resolves the daemon's agent card from its well-known path with the A2A project's own client
// library and reports what it read as one JSON line.
import { DefaultAgentCardResolver } from "@a2a-js/sdk/client";

const [port] = process.argv.slice(2);
try {
  const card = await new DefaultAgentCardResolver().resolve(`http://127.0.0.1:${port}`, ".well-known/agent.json");
  console.log(JSON.stringify({ ok: true, card }));
} catch (e) {
  console.log(JSON.stringify({ ok: false, error: String(e) }));
}
