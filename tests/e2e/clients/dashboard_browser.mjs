// Drives the dashboard in Debian's chromium through playwright-core, at 1440x900, and
// prints one JSON report line. Requests to other origins are answered with an empty body
// and listed; nothing leaves the machine.
//
//   node dashboard_browser.mjs <port> <api key or -> <mode>
//   mode "pages":   every page of the sidebar, in turn
//   mode "devdisk": the page only, to see whether a body script without a nonce ran
//   mode "consent": the page with the analytics consent given, until a capture request
// In "pages" and "consent" the page sees analytics configured, as in a build with a project
// key, so that only the user's consent stands between it and the analytics service.
import { chromium } from 'playwright-core';

const [port, key, mode] = process.argv.slice(2);
const origin = `http://127.0.0.1:${port}`;
const report = {
  console_errors: [],
  page_errors: [],
  failed_requests: [],
  error_responses: [],
  outside: [],
  websockets: [],
  pages: [],
};

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript(({ apiKey, analytics, consent }) => {
    if (apiKey) localStorage.setItem('kestovan.apiKey', apiKey);
    localStorage.setItem('kestovan.onboarded', '1');
    if (consent) localStorage.setItem('kestovan.analytics.consent', 'yes');
    if (analytics) {
      const configured = { configured: true, apiKey: 'phc_e2e', api_host: 'https://us.i.posthog.com', distinct_id: 'e2e' };
      Object.defineProperty(window, '__KESTOVAN_POSTHOG__', { get: () => configured, set: () => {} });
    }
  }, { apiKey: key === '-' ? '' : key, analytics: mode !== 'devdisk', consent: mode === 'consent' });

  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + '/') || url === origin) return route.continue();
    report.outside.push(url);
    return route.fulfill({ status: 200, body: '' });
  });

  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') report.console_errors.push({ text: m.text(), url: m.location().url || '' });
  });
  page.on('websocket', (ws) => report.websockets.push(new URL(ws.url()).pathname));
  page.on('pageerror', (e) => report.page_errors.push(String(e && e.stack ? e.stack : e)));
  page.on('requestfailed', (r) => {
    if (r.url().startsWith(origin)) report.failed_requests.push({ url: r.url(), error: r.failure() && r.failure().errorText });
  });
  page.on('response', (r) => {
    if (r.url().startsWith(origin) && r.status() >= 400) report.error_responses.push({ url: r.url(), status: r.status() });
  });

  // Watched from before the first load: the analytics library may call out at once.
  const analyticsSeen = new Promise((resolve) => {
    page.on('request', (r) => { if (r.url().includes('posthog.com')) resolve(new URL(r.url()).host); });
  });
  const first = await page.goto(origin + '/', { waitUntil: 'load' });
  report.source = first.headers()['x-kestovan-dashboard-source'];
  report.csp_nonce = (first.headers()['content-security-policy'] || '').match(/'nonce-([^']+)'/)?.[1] || null;
  await page.waitForFunction(() => window.Alpine && document.querySelector('.page h1'));
  report.injected_body_script_ran = await page.evaluate(() => window.__kestovanInjected === true);
  report.script_nonces = await page.evaluate(() => [...document.scripts].map((s) => s.nonce || ''));

  if (mode === 'consent') {
    report.analytics_request = await Promise.race([
      analyticsSeen,
      new Promise((resolve) => setTimeout(() => resolve(null), 30000)),
    ]);
  }

  if (mode === 'pages') {
    const pages = await page.evaluate(() => KestovanPages.list.filter((p) => !p.hidden).map((p) => ({ id: p.id, title: p.title })));
    for (const p of pages) {
      const before = report.error_responses.length;
      await page.evaluate((id) => { location.hash = '#' + id; }, p.id);
      await page.waitForFunction((title) => document.querySelector('.page h1')?.textContent === title, p.title);
      await page.waitForFunction(() => KApi.pending === 0 && !document.body.innerText.includes('Loading…'));
      const text = await page.evaluate(() => document.querySelector('.page').innerText);
      report.pages.push({
        id: p.id,
        unavailable_text: text.includes('not available in this build'),
        responses_501: report.error_responses.slice(before).filter((r) => r.status === 501).map((r) => new URL(r.url).pathname),
      });
    }
    // A message through the chat page gets the agent's reply rendered.
    await page.evaluate(() => { location.hash = '#chat'; });
    await page.waitForSelector('.chat-log textarea, form textarea');
    await page.fill('form textarea', 'Hello from the browser');
    await page.click('form button[type=submit]');
    await page.waitForFunction(() => !document.querySelector('form button[type=submit]').disabled &&
      document.querySelector('.msg.assistant .body, .msg.error'), null, { timeout: 60000 });
    const reply = await page.$('.msg.assistant .body, .msg.error');
    report.chat = {
      user_shown: await page.locator('.msg.user').count(),
      reply: reply ? await reply.innerText() : '',
      html: reply ? await reply.innerHTML() : '',
    };
    // The palette opens over any page.
    await page.keyboard.press('Control+k');
    report.palette_open = await page.waitForSelector('.palette', { timeout: 5000 }).then(() => true, () => false);
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
process.exit(0);
