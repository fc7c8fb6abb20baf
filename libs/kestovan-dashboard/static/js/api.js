// The API client: JSON fetches with the saved API key, WebSocket URLs, toasts.
(() => {
  const KEY = 'kestovan.apiKey';
  const UNAVAILABLE = 'not available in this build';

  function apiKey() {
    try { return localStorage.getItem(KEY) || ''; } catch (_) { return ''; }
  }

  // Requests in flight, bodies included: zero once every page has what it asked for.
  let pending = 0;

  async function request(method, path, body) {
    pending += 1;
    try {
      return await send(method, path, body);
    } finally {
      pending -= 1;
    }
  }

  async function send(method, path, body) {
    const headers = { Accept: 'application/json' };
    const key = apiKey();
    if (key) headers.Authorization = 'Bearer ' + key;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let res;
    try {
      res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch (e) {
      return { ok: false, status: 0, unavailable: false, data: null, error: 'The daemon did not answer.' };
    }
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (_) { data = text; }
    const out = { ok: res.ok, status: res.status, unavailable: res.status === 501, data, error: null };
    if (out.unavailable) out.error = UNAVAILABLE;
    else if (!res.ok) out.error = errorText(data, res.status);
    return out;
  }

  function errorText(data, status) {
    if (data && typeof data === 'object') return data.detail || data.error || data.message || data.title || ('HTTP ' + status);
    if (typeof data === 'string' && data) return data.slice(0, 300);
    return 'HTTP ' + status;
  }

  const toasts = [];
  const KApi = {
    UNAVAILABLE,
    get pending() { return pending; },
    apiKey,
    setApiKey(k) { try { localStorage.setItem(KEY, k || ''); } catch (_) { /* private mode */ } },
    get: (p) => request('GET', p),
    post: (p, b) => request('POST', p, b === undefined ? {} : b),
    put: (p, b) => request('PUT', p, b === undefined ? {} : b),
    patch: (p, b) => request('PATCH', p, b === undefined ? {} : b),
    del: (p) => request('DELETE', p),
    wsUrl(path) {
      const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
      const key = apiKey();
      return proto + '//' + location.host + path + (key ? (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(key) : '');
    },
    toasts,
    toast(text, kind) {
      const t = { id: Date.now() + Math.random(), text, kind: kind || 'info' };
      toasts.push(t);
      window.dispatchEvent(new CustomEvent('kestovan-toast', { detail: t }));
      setTimeout(() => window.dispatchEvent(new CustomEvent('kestovan-toast-done', { detail: t.id })), 4000);
    },
  };
  window.KApi = KApi;
})();
