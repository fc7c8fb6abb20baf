// Drives the agent chat WebSocket with the `ws` package, as a dashboard would, and prints
// what it saw as one JSON object. Usage: node ws_chat.mjs <port> <api key> <agent id> [live]
// With "live" the model is scripted for three more turns: a tool call at verbose "off", the same
// at "on", and a slow answer during which a ping and "stop" are sent.
import WebSocket from 'ws';

const [port, key, agent, mode] = process.argv.slice(2);
const base = `ws://127.0.0.1:${port}/api/agents`;

// Resolves with the upgrade's status: 101, or the refusal's status.
function upgradeStatus(url, headers = {}) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { headers });
    ws.on('open', () => { ws.close(); resolve(101); });
    ws.on('unexpected-response', (_req, res) => { resolve(res.statusCode); res.resume(); });
    ws.on('error', () => resolve(0));
  });
}

// An open connection whose frames are queued for `next`.
function open(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers });
    const frames = [];
    const waiters = [];
    ws.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      if (process.env.WS_CHAT_TRACE) console.error(JSON.stringify(frame));
      const w = waiters.shift();
      if (w) w(frame); else frames.push(frame);
    });
    ws.on('open', () => resolve({
      ws,
      next: (ms = 10000) => new Promise((res, rej) => {
        if (frames.length) return res(frames.shift());
        const t = setTimeout(() => rej(new Error('no frame in time')), ms);
        waiters.push((f) => { clearTimeout(t); res(f); });
      }),
      // Frames up to the first whose type is one of `types` (agent-list pushes skipped).
      async until(...types) {
        const seen = [];
        for (;;) {
          const f = await this.next();
          if (f.type === 'agents_updated') continue;
          seen.push(f);
          if (types.includes(f.type)) return seen;
        }
      },
    }));
    ws.on('unexpected-response', (_req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
    ws.on('error', reject);
  });
}

const report = {};
report.wrong_key = await upgradeStatus(`${base}/${agent}/ws`, { Authorization: 'Bearer wrong' });
report.no_key = await upgradeStatus(`${base}/${agent}/ws`);
report.bad_id = await upgradeStatus(`${base}/not-a-uuid/ws?token=${encodeURIComponent(key)}`);
report.unknown_agent = await upgradeStatus(`${base}/00000000-0000-4000-8000-000000000000/ws?token=${encodeURIComponent(key)}`);

const main = await open(`${base}/${agent}/ws`, { Authorization: `Bearer ${key}` });
const first = await main.next();
const second = await main.next();
report.first_frames = [first, second];

const byQuery = await open(`${base}/${agent}/ws?token=${encodeURIComponent(key)}`);
report.query_first = (await byQuery.next()).type;
const more = [byQuery];
for (let i = 0; i < 3; i++) more.push(await open(`${base}/${agent}/ws?token=${encodeURIComponent(key)}`));
report.sixth = await upgradeStatus(`${base}/${agent}/ws?token=${encodeURIComponent(key)}`);
for (const c of more) c.ws.close();

main.ws.send(JSON.stringify({ type: 'ping' }));
report.pong = (await main.until('pong')).pop();
main.ws.send(JSON.stringify({ type: 'command', command: 'queue' }));
report.queue = (await main.until('command_result')).pop();
main.ws.send(JSON.stringify({ type: 'command', command: 'nope' }));
report.unknown_command = (await main.until('error')).pop();
main.ws.send(JSON.stringify({ type: 'message', content: 'hello' }));
report.turn = await main.until('response', 'silent_complete', 'error');
const finals = ['response', 'silent_complete', 'error'];
if (mode === 'live') {
  // A connection of its own, so the ten-frames-a-minute limit is not reached.
  const live = await open(`${base}/${agent}/ws?token=${encodeURIComponent(key)}`);
  for (const level of ['off', 'on']) {
    live.ws.send(JSON.stringify({ type: 'command', command: 'verbose', args: level }));
    // Anything the previous turn sent after its final frame shows up before this reply.
    report[`before_${level}`] = await live.until('command_result');
    live.ws.send(JSON.stringify({ type: 'message', content: 'read the notes' }));
    report[`tools_${level}`] = await live.until(...finals);
  }
  live.ws.send(JSON.stringify({ type: 'message', content: 'take your time' }));
  report.slow_start = await live.until('typing');
  // Once the model call is under way, the turn can be stopped.
  report.slow_phase = await live.until('phase', ...finals);
  live.ws.send(JSON.stringify({ type: 'ping' }));
  report.slow_pong = await live.until('pong', ...finals);
  live.ws.send(JSON.stringify({ type: 'command', command: 'stop' }));
  // The cancelled turn's final frame may come before or after the command's reply.
  report.slow_stop = await live.until('command_result');
  if (!report.slow_stop.some((f) => finals.includes(f.type))) report.slow_stop.push(...(await live.until(...finals)));
  live.ws.close();
}
main.ws.close();

console.log(JSON.stringify(report));
process.exit(0);
