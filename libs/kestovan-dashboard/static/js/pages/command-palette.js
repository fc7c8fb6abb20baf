// The Cmd/Ctrl+K launcher over pages, agents, actions and recent sessions.
(() => {
  document.addEventListener('alpine:init', () => {
    Alpine.data('commandPalette', () => ({
      query: '',
      selected: 0,
      sessions: [],
      // Made afresh each time the palette opens.
      async init() {
        this.$nextTick(() => this.$refs.input && this.$refs.input.focus());
        const r = await KApi.get('/api/sessions');
        const list = KView.items(r.ok ? r.data : null) || [];
        this.sessions = list.slice(0, 5);
      },
      get entries() {
        const out = [];
        for (const p of KestovanPages.list) if (!p.hidden) out.push({ label: 'Go to ' + p.title, run: () => this.go(p.id) });
        for (const a of Alpine.store('app').agents || []) out.push({ label: 'Chat with ' + (a.name || a.id), run: () => this.go('chat?agent=' + encodeURIComponent(a.id)) });
        for (const s of this.sessions) out.push({ label: 'Session ' + (s.label || s.session_id || s.id || ''), run: () => this.go('sessions') });
        out.push({ label: 'Toggle theme', run: () => this.setTheme(this.themeMode === 'dark' ? 'light' : 'dark') });
        const q = this.query.trim().toLowerCase();
        return q ? out.filter((e) => e.label.toLowerCase().includes(q)) : out;
      },
      move(d) {
        const n = this.entries.length;
        if (n) this.selected = (this.selected + d + n) % n;
      },
      choose(entry) {
        const e = entry || this.entries[this.selected];
        if (!e) return;
        KAnalytics.palette('run');
        this.paletteOpen = false;
        e.run();
      },
    }));
  });
})();
