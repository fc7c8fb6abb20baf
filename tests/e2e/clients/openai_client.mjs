// Talks to the daemon with the official OpenAI client library, unmodified, pointed at the
// daemon with its key; prints what it saw as one JSON object.
// Usage: node openai_client.mjs <port> <api key> <agent name> <agent id> [failing|stream]
// With "failing" or "stream" it only streams one answer (for a provider that breaks off
// mid-answer, or a single streamed turn).
import OpenAI from 'openai';

const [port, key, name, id, mode] = process.argv.slice(2);
const client = new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0, timeout: 30000 });

async function outcome(fn) {
  try {
    return { ok: await fn() };
  } catch (e) {
    return { error: e.constructor.name, status: e.status ?? null, message: e.message };
  }
}

async function streamed() {
  const stream = await client.chat.completions.create({
    model: `duskwell:${name}`, stream: true, messages: [{ role: 'user', content: 'hi' }],
  });
  let text = '';
  let finish = null;
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? '';
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  return { text, finish };
}

if (mode === 'failing' || mode === 'stream') {
  console.log(JSON.stringify({ streamed: await outcome(streamed) }));
  process.exit(0);
}

const report = {};
report.models = await outcome(async () => (await client.models.list()).data.map((m) => m.id));
report.unknown_model = await outcome(() =>
  client.chat.completions.create({ model: 'no-such-agent', messages: [{ role: 'user', content: 'hi' }] }));
for (const [form, model] of [['prefixed', `duskwell:${name}`], ['name', name], ['id', id]]) {
  report[`plain_${form}`] = await outcome(async () => {
    const r = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'hi' }] });
    return { content: r.choices[0].message.content, model: r.model, usage: r.usage };
  });
}
report.streamed = await outcome(streamed);
console.log(JSON.stringify(report));
