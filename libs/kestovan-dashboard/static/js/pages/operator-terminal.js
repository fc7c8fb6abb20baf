// The operator terminal drawer: a human pseudo-terminal lane beside the agents' shell tools.
(() => {
  KestovanPages.register({ id: 'terminal', title: 'Terminal', group: 'System', component: 'terminal' });

  document.addEventListener('alpine:init', () => {
    Alpine.data('terminalPage', () => ({
      ...KPageLoadError.fields(),
      sessions: null,
      term: null,
      async init() {
        const r = await KApi.get('/api/terminal/sessions');
        if (!r.ok) {
          KPageLoadError.set(this, r);
          return;
        }
        this.sessions = r.data;
        this.$nextTick(() => this.open());
      },
      open() {
        if (!window.Terminal || !this.$refs.screen) return;
        this.term = new window.Terminal({ convertEol: true, fontFamily: 'Geist Mono, monospace', fontSize: 13 });
        const fit = window.FitAddon ? new window.FitAddon.FitAddon() : null;
        if (fit) this.term.loadAddon(fit);
        this.term.open(this.$refs.screen);
        if (fit) fit.fit();
        this.term.writeln('Operator terminal. Sessions: ' + (KView.items(this.sessions) || []).length);
      },
      destroy() { if (this.term) this.term.dispose(); },
    }));
  });
})();
