#!/usr/bin/env node
// WhatsApp Web gateway: logs into WhatsApp as a linked device, forwards every incoming chat
// message to one Kestovan agent over the kernel's HTTP API and sends the reply back into the
// chat. A loopback HTTP interface serves the QR login, status, outgoing messages and health;
// every request to it must carry the token the kernel started it with, since any local
// program could otherwise send messages as the linked account.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { randomUUID, timingSafeEqual } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import makeWASocket, { useMultiFileAuthState, fetchLatestBaileysVersion, DisconnectReason } from '@whiskeysockets/baileys';
import QRCode from 'qrcode';
import pino from 'pino';

const PORT = parseInt(process.env.WHATSAPP_GATEWAY_PORT || '3009', 10);
const KESTOVAN_URL = (process.env.DUSKWELL_URL || 'http://127.0.0.1:4200').replace(/\/+$/, '');
const DEFAULT_AGENT = process.env.DUSKWELL_DEFAULT_AGENT || 'assistant';
const GATEWAY_TOKEN = process.env.WHATSAPP_GATEWAY_TOKEN || '';
const KESTOVAN_API_KEY = (process.env.DUSKWELL_API_KEY || '').trim();
// Phone numbers that may talk to the agent (with or without "+", comma-separated); empty lets
// everybody in.
const ALLOWED_USERS = (process.env.WHATSAPP_ALLOWED_USERS || '')
  .split(',')
  .map((u) => u.trim().replace(/^\+/, ''))
  .filter((u) => u.length > 0);
const MAX_RECONNECT_DELAY = 60000;
const KERNEL_TIMEOUT_MS = 120000;

const HERE = path.dirname(fileURLToPath(import.meta.url));
const AUTH_DIR = path.join(HERE, 'auth_store');

const USER_SUFFIX = '@s.whatsapp.net';
const GROUP_SUFFIX = '@g.us';
const STATUS_BROADCAST = 'status@broadcast';

let sock = null;
let sessionId = '';
let qrDataUrl = '';
let connStatus = 'disconnected';
let qrExpired = false;
let statusMessage = 'Not started';
let reconnectAttempt = 0;

async function startConnection() {
  const logger = pino({ level: 'warn' });
  const { state, saveCreds } = await useMultiFileAuthState(AUTH_DIR);
  const { version } = await fetchLatestBaileysVersion();

  sessionId = randomUUID();
  qrDataUrl = '';
  qrExpired = false;
  connStatus = 'disconnected';
  statusMessage = 'Connecting...';

  sock = makeWASocket({
    version,
    auth: state,
    logger,
    printQRInTerminal: true,
    browser: ['Kestovan', 'Desktop', '1.0.0'],
  });

  sock.ev.on('creds.update', saveCreds);

  sock.ev.on('connection.update', async (update) => {
    const { connection, lastDisconnect, qr } = update;
    if (qr) {
      try {
        qrDataUrl = await QRCode.toDataURL(qr, { width: 256, margin: 2 });
        connStatus = 'qr_ready';
        qrExpired = false;
        statusMessage = 'Scan this QR code with WhatsApp → Linked Devices';
        console.log('[gateway] QR code ready — waiting for scan');
      } catch (err) {
        console.error('[gateway] QR generation failed:', err.message);
      }
    }
    if (connection === 'close') {
      const code = lastDisconnect?.error?.output?.statusCode;
      const reason = lastDisconnect?.error?.message || 'unknown';
      console.log(`[gateway] Connection closed: ${reason} (${code})`);
      if (code === DisconnectReason.loggedOut) {
        connStatus = 'disconnected';
        statusMessage = 'Logged out. Generate a new QR code to reconnect.';
        qrDataUrl = '';
        sock = null;
        reconnectAttempt = 0;
        fs.rmSync(AUTH_DIR, { recursive: true, force: true });
        return;
      }
      reconnectAttempt += 1;
      const delay = Math.min(1000 * Math.pow(2, reconnectAttempt - 1), MAX_RECONNECT_DELAY);
      console.log(`[gateway] Reconnecting in ${delay}ms (attempt ${reconnectAttempt})...`);
      statusMessage = `Reconnecting (attempt ${reconnectAttempt})...`;
      connStatus = 'disconnected';
      setTimeout(() => {
        startConnection().catch((err) => console.error('[gateway] Reconnect failed:', err.message));
      }, delay);
    } else if (connection === 'open') {
      connStatus = 'connected';
      qrExpired = false;
      qrDataUrl = '';
      reconnectAttempt = 0;
      statusMessage = 'Connected to WhatsApp';
      console.log('[gateway] Connected to WhatsApp!');
    }
  });

  sock.ev.on('messages.upsert', async ({ messages, type }) => {
    if (type !== 'notify') return;
    for (const msg of messages) {
      await handleIncoming(msg);
    }
  });
}

function describeMessage(m) {
  if (!m) return '';
  const text = m.conversation || m.extendedTextMessage?.text || m.imageMessage?.caption || '';
  if (text) return text;
  if (m.imageMessage) return m.imageMessage.caption ? `[Image received]: ${m.imageMessage.caption}` : '[Image received]';
  if (m.audioMessage) return '[Voice note received]';
  if (m.videoMessage) return m.videoMessage.caption ? `[Video received]: ${m.videoMessage.caption}` : '[Video received]';
  if (m.documentMessage) return `[Document received: ${m.documentMessage.fileName || 'file'}]`;
  if (m.stickerMessage) return '[Sticker received]';
  return '';
}

async function handleIncoming(msg) {
  const remote = msg.key?.remoteJid || '';
  if (msg.key?.fromMe || remote === STATUS_BROADCAST) return;
  const isGroup = remote.endsWith(GROUP_SUFFIX);
  const text = describeMessage(msg.message);
  if (!text) return;

  const senderJid = isGroup ? msg.key.participant || '' : remote;
  const at = senderJid.indexOf('@');
  const phone = '+' + (at >= 0 ? senderJid.slice(0, at) : senderJid);
  const displayName = msg.pushName || phone;
  if (ALLOWED_USERS.length > 0 && !ALLOWED_USERS.includes(phone.replace(/^\+/, ''))) {
    console.log(`[gateway] Ignoring message from ${phone}: not in allowed_users`);
    return;
  }

  const metadata = { channel: 'whatsapp', sender: phone, sender_name: displayName };
  if (isGroup) {
    metadata.group_jid = remote;
    metadata.is_group = true;
  }
  const preview = text.slice(0, 80);
  if (isGroup) {
    console.log(`[gateway] Group msg from ${displayName} (${phone}) in ${remote}: ${preview}`);
  } else {
    console.log(`[gateway] Incoming from ${displayName} (${phone}): ${preview}`);
  }

  try {
    const reply = await forwardToKestovan(text, metadata);
    if (reply && sock) {
      const to = isGroup ? remote : phone.replace(/^\+/, '') + USER_SUFFIX;
      await sock.sendMessage(to, { text: reply });
      console.log(`[gateway] Replied to ${displayName}` + (isGroup ? ` in group ${remote}` : ''));
    }
  } catch (err) {
    console.error('[gateway] Forward/reply failed:', err.message);
  }
}

function forwardToKestovan(text, metadata) {
  return new Promise((resolve, reject) => {
    const url = new URL(`${KESTOVAN_URL}/api/agents/${encodeURIComponent(DEFAULT_AGENT)}/message`);
    const body = JSON.stringify({ message: text, metadata });
    const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
    if (KESTOVAN_API_KEY) headers.Authorization = `Bearer ${KESTOVAN_API_KEY}`;
    const req = http.request(
      {
        hostname: url.hostname,
        port: url.port || 4200,
        path: url.pathname,
        method: 'POST',
        headers,
        timeout: KERNEL_TIMEOUT_MS,
      },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (data += chunk));
        res.on('end', () => {
          // An error answer is no reply: its text must not reach the chat.
          if (res.statusCode < 200 || res.statusCode >= 300) {
            reject(new Error(`Kestovan API status ${res.statusCode}`));
            return;
          }
          try {
            const parsed = JSON.parse(data);
            resolve(parsed.response || parsed.message || parsed.text || '');
          } catch {
            resolve(data.trim());
          }
        });
      },
    );
    req.on('timeout', () => req.destroy(new Error('Kestovan API timeout')));
    req.on('error', reject);
    req.write(body);
    req.end();
  });
}

async function sendMessage(to, text) {
  if (!sock || connStatus !== 'connected') throw new Error('WhatsApp not connected');
  const jid = to.includes('@') ? to : to.replace(/^\+/, '') + USER_SUFFIX;
  await sock.sendMessage(jid, { text });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => (data += chunk));
    req.on('end', () => {
      if (!data) return resolve({});
      try {
        resolve(JSON.parse(data));
      } catch {
        reject(new Error('Invalid JSON'));
      }
    });
    req.on('error', reject);
  });
}

function sendJson(res, status, object) {
  const body = JSON.stringify(object);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// "Authorization: Bearer <token>" with the gateway's token; without a token nothing passes.
function authorized(req) {
  const header = req.headers.authorization || '';
  if (!GATEWAY_TOKEN || !header.startsWith('Bearer ')) return false;
  const given = Buffer.from(header.slice(7));
  const expected = Buffer.from(GATEWAY_TOKEN);
  return given.length === expected.length && timingSafeEqual(given, expected);
}

const server = http.createServer(async (req, res) => {
  const route = (req.url || '/').split('?')[0];
  try {
    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      return res.end();
    }
    if (!authorized(req)) return sendJson(res, 401, { error: 'Unauthorized' });
    if (req.method === 'POST' && route === '/login/start') {
      if (connStatus === 'connected') {
        return sendJson(res, 200, {
          qr_data_url: '',
          session_id: sessionId,
          message: 'Already connected to WhatsApp',
          connected: true,
        });
      }
      await startConnection();
      const deadline = Date.now() + 15000;
      while (!qrDataUrl && connStatus !== 'connected' && Date.now() < deadline) await sleep(300);
      return sendJson(res, 200, {
        qr_data_url: qrDataUrl,
        session_id: sessionId,
        message: statusMessage,
        connected: connStatus === 'connected',
      });
    }
    if (req.method === 'GET' && route === '/login/status') {
      return sendJson(res, 200, { connected: connStatus === 'connected', message: statusMessage, expired: qrExpired });
    }
    if (req.method === 'POST' && route === '/message/send') {
      const body = await readBody(req);
      if (!body.to || !body.text) return sendJson(res, 400, { error: 'Missing "to" or "text" field' });
      await sendMessage(body.to, body.text);
      return sendJson(res, 200, { success: true, message: 'Sent' });
    }
    if (req.method === 'GET' && route === '/health') {
      return sendJson(res, 200, { status: 'ok', connected: connStatus === 'connected', session_id: sessionId || null });
    }
    sendJson(res, 404, { error: 'Not found' });
  } catch (err) {
    console.error(`[gateway] ${req.method} ${route} error:`, err.message);
    sendJson(res, 500, { error: err.message });
  }
});

server.listen(PORT, '127.0.0.1', () => {
  console.log(`[gateway] WhatsApp Web gateway listening on http://127.0.0.1:${PORT}`);
  console.log(`[gateway] Kestovan API URL: ${KESTOVAN_URL}`);
  console.log(`[gateway] Default agent: ${DEFAULT_AGENT}`);
  if (fs.existsSync(path.join(AUTH_DIR, 'creds.json'))) {
    console.log('[gateway] Found existing credentials — auto-connecting...');
    startConnection().catch((err) => {
      console.error('[gateway] Auto-connect failed:', err.message);
      statusMessage = 'Auto-connect failed. Use POST /login/start to retry.';
    });
  } else {
    console.log('[gateway] No credentials found. Waiting for POST /login/start to begin QR flow...');
  }
});

function stop() {
  if (sock) sock.end(undefined);
  server.close(() => process.exit(0));
}
process.on('SIGINT', () => {
  console.log('\n[gateway] Shutting down...');
  stop();
});
process.on('SIGTERM', stop);
