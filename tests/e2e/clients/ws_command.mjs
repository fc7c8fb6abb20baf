// Sends one chat command over the agent WebSocket and prints its reply frame as JSON.
// Usage: node ws_command.mjs <port> <api key> <agent id> <command>
import WebSocket from 'ws';

const [port, key, agent, command] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/api/agents/${agent}/ws`, { headers: { Authorization: `Bearer ${key}` } });
const timer = setTimeout(() => { console.log(JSON.stringify({ error: 'no reply in time' })); process.exit(1); }, 15000);
ws.on('open', () => ws.send(JSON.stringify({ type: 'command', command })));
ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  if (frame.type !== 'command_result' && frame.type !== 'error') return;
  clearTimeout(timer);
  console.log(JSON.stringify(frame));
  ws.close();
});
ws.on('error', (e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(1); });
