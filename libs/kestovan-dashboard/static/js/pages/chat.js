// Agent chat: Markdown replies with highlighted code, math through KaTeX when present.
(() => {
  KestovanPages.register({ id: 'chat', title: 'Chat', group: 'Chat', component: 'chat' });

  function renderMarkdown(text) {
    if (!window.marked) return null;
    const html = window.marked.parse(String(text || ''), { gfm: true, breaks: true });
    // Markup the model writes must not run: scripts, handlers and javascript: links go.
    const tpl = document.createElement('template');
    tpl.innerHTML = html;
    tpl.content.querySelectorAll('script, iframe, object, embed, style').forEach((n) => n.remove());
    tpl.content.querySelectorAll('*').forEach((n) => {
      for (const a of [...n.attributes]) {
        if (a.name.startsWith('on') || /^\s*javascript:/i.test(a.value)) n.removeAttribute(a.name);
      }
    });
    if (window.hljs) tpl.content.querySelectorAll('pre code').forEach((c) => window.hljs.highlightElement(c));
    return tpl.innerHTML;
  }
  window.KMarkdown = { render: renderMarkdown };

  document.addEventListener('alpine:init', () => {
    Alpine.data('chatPage', () => ({
      ...KPageLoadError.fields(),
      agents: [],
      agentId: '',
      messages: [],
      draft: '',
      sending: false,
      ws: null,
      async init() {
        const r = await KApi.get('/api/agents');
        if (!r.ok) return KPageLoadError.set(this, r);
        this.agents = Array.isArray(r.data) ? r.data : [];
        const wanted = new URLSearchParams((location.hash.split('?')[1]) || '').get('agent');
        this.agentId = (this.agents.find((a) => a.id === wanted) || this.agents[0] || {}).id || '';
        await this.loadHistory();
      },
      async loadHistory() {
        this.messages = [];
        this.connect();
        if (!this.agentId) return;
        const r = await KApi.get('/api/agents/' + encodeURIComponent(this.agentId) + '/session');
        if (r.ok && r.data && Array.isArray(r.data.messages)) {
          this.messages = r.data.messages.map((m) => ({ role: m.role, text: typeof m.content === 'string' ? m.content : JSON.stringify(m.content) }));
        }
      },
      // Replies stream over the agent's WebSocket; without one the message route answers whole.
      connect() {
        if (this.ws) this.ws.close();
        this.ws = null;
        if (!this.agentId || !window.WebSocket) return;
        const ws = new WebSocket(KApi.wsUrl('/api/agents/' + encodeURIComponent(this.agentId) + '/ws'));
        ws.onmessage = (e) => this.frame(JSON.parse(e.data));
        ws.onclose = () => { if (this.ws === ws) this.ws = null; };
        ws.onopen = () => { this.ws = ws; };
      },
      frame(f) {
        const last = this.messages[this.messages.length - 1];
        const streaming = last && last.role === 'assistant' && last.streaming;
        if (f.type === 'text_delta') {
          if (streaming) last.text += f.content || '';
          else this.messages.push({ role: 'assistant', text: f.content || '', streaming: true });
        } else if (f.type === 'response' || f.type === 'silent_complete') {
          if (streaming) {
            last.text = f.content || last.text;
            last.streaming = false;
          } else if (f.type === 'response') {
            this.messages.push({ role: 'assistant', text: f.content || '' });
          }
          this.finish();
        } else if (f.type === 'error' && this.sending) {
          if (streaming) last.streaming = false;
          this.messages.push({ role: 'error', text: f.content || 'The turn failed.' });
          this.finish();
        }
      },
      finish() {
        this.sending = false;
        this.$nextTick(() => {
          const log = this.$refs.log;
          if (!log) return;
          log.scrollTop = log.scrollHeight;
          log.querySelectorAll('.msg.assistant .body').forEach((el) => KKatex.render(el));
        });
      },
      html(m) { return renderMarkdown(m.text); },
      async send() {
        const text = this.draft.trim();
        if (!text || !this.agentId || this.sending) return;
        this.draft = '';
        this.messages.push({ role: 'user', text });
        this.sending = true;
        if (this.ws && this.ws.readyState === WebSocket.OPEN) {
          this.ws.send(JSON.stringify({ type: 'message', content: text }));
          return;
        }
        const r = await KApi.post('/api/agents/' + encodeURIComponent(this.agentId) + '/message', { message: text });
        if (!r.ok) this.messages.push({ role: 'error', text: r.error });
        else this.messages.push({ role: 'assistant', text: r.data.response || '' });
        this.finish();
      },
      destroy() { if (this.ws) this.ws.close(); },
      bookmark(m) { KBookmarks.add(this.agentId, m.text); },
    }));
  });
})();
