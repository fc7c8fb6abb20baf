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
        if (!this.agentId) return;
        const r = await KApi.get('/api/agents/' + encodeURIComponent(this.agentId) + '/session');
        if (r.ok && r.data && Array.isArray(r.data.messages)) {
          this.messages = r.data.messages.map((m) => ({ role: m.role, text: typeof m.content === 'string' ? m.content : JSON.stringify(m.content) }));
        }
      },
      html(m) { return renderMarkdown(m.text); },
      async send() {
        const text = this.draft.trim();
        if (!text || !this.agentId || this.sending) return;
        this.draft = '';
        this.messages.push({ role: 'user', text });
        this.sending = true;
        const r = await KApi.post('/api/agents/' + encodeURIComponent(this.agentId) + '/message', { message: text });
        this.sending = false;
        if (!r.ok) {
          this.messages.push({ role: 'error', text: r.error });
          return;
        }
        this.messages.push({ role: 'assistant', text: r.data.response || '' });
        this.$nextTick(() => {
          const log = this.$refs.log;
          if (log) {
            log.scrollTop = log.scrollHeight;
            log.querySelectorAll('.msg.assistant .body').forEach((el) => KKatex.render(el));
          }
        });
      },
      bookmark(m) { KBookmarks.add(this.agentId, m.text); },
    }));
  });
})();
