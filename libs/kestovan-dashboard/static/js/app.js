// The application core: the page registry, the hash router, the global store and the
// theme (light, system or dark; dark unless chosen otherwise).
(() => {
  const THEME_KEY = 'kestovan.theme';
  const pages = [];

  // A page: { id, title, group, panels: [{ title, path }], component?, actions? }. Pages with
  // a component of their own render through it; the others show their panels' data.
  window.KestovanPages = {
    list: pages,
    register(def) { pages.push(Object.assign({ group: 'Monitor', panels: [] }, def)); },
    get(id) { return pages.find((p) => p.id === id) || null; },
  };

  // Tabular views of whatever JSON a route answers.
  const KView = {
    items(data) {
      if (Array.isArray(data)) return data;
      if (data && typeof data === 'object') {
        for (const v of Object.values(data)) if (Array.isArray(v)) return v;
      }
      return null;
    },
    columns(rows) {
      const cols = [];
      for (const r of rows.slice(0, 20)) {
        if (r && typeof r === 'object' && !Array.isArray(r)) {
          for (const k of Object.keys(r)) if (!cols.includes(k) && cols.length < 6) cols.push(k);
        }
      }
      return cols.length ? cols : ['value'];
    },
    cell(row, col) {
      const v = row && typeof row === 'object' && !Array.isArray(row) ? row[col] : row;
      if (v === null || v === undefined) return '';
      if (typeof v === 'object') return JSON.stringify(v).slice(0, 120);
      return String(v);
    },
    pairs(data) {
      if (!data || typeof data !== 'object' || Array.isArray(data)) return [];
      return Object.entries(data).map(([k, v]) => ({ k, v: typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v) }));
    },
  };
  window.KView = KView;

  function systemTheme() {
    return window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  }

  async function loadPanel(panel) {
    const r = await KApi.get(panel.path);
    const rows = r.ok ? KView.items(r.data) : null;
    return {
      title: panel.title,
      path: panel.path,
      state: r.unavailable ? 'unavailable' : r.ok ? 'ok' : 'error',
      error: r.error,
      data: r.data,
      rows,
      columns: rows ? KView.columns(rows) : [],
      pairs: r.ok && !rows ? KView.pairs(r.data) : [],
    };
  }
  window.KLoadPanel = loadPanel;

  document.addEventListener('alpine:init', () => {
    Alpine.store('app', { lastError: '', agents: [], version: '' });

    Alpine.data('app', () => ({
      theme: 'dark',
      themeMode: 'dark',
      page: 'overview',
      pages,
      groups: [],
      paletteOpen: false,
      toasts: [],
      init() {
        try { this.themeMode = localStorage.getItem(THEME_KEY) || 'dark'; } catch (_) { this.themeMode = 'dark'; }
        this.applyTheme();
        this.groups = [...new Set(pages.filter((p) => !p.hidden).map((p) => p.group))];
        this.route();
        window.addEventListener('hashchange', () => this.route());
        window.addEventListener('kestovan-toast', (e) => this.toasts.push(e.detail));
        window.addEventListener('kestovan-toast-done', (e) => { this.toasts = this.toasts.filter((t) => t.id !== e.detail); });
        window.addEventListener('keydown', (e) => {
          if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'k') {
            e.preventDefault();
            this.paletteOpen = !this.paletteOpen;
          } else if (e.key === 'Escape') {
            this.paletteOpen = false;
          }
        });
        // The desktop shell sends "navigate" with a page id.
        window.addEventListener('kestovan-navigate', (e) => this.go(e.detail));
        KAnalytics.sessionStart();
        if (KOnboarding.isFirstRun() && !location.hash) this.go('wizard');
      },
      route() {
        const id = (location.hash || '').replace(/^#\/?/, '').split('?')[0];
        this.page = KestovanPages.get(id) ? id : 'overview';
        KAnalytics.navigate(this.page);
      },
      go(id) { location.hash = '#' + id; },
      pagesIn(group) { return pages.filter((p) => p.group === group && !p.hidden); },
      setTheme(mode) {
        this.themeMode = mode;
        try { localStorage.setItem(THEME_KEY, mode); } catch (_) { /* private mode */ }
        this.applyTheme();
      },
      applyTheme() { this.theme = this.themeMode === 'system' ? systemTheme() : this.themeMode; },
      get current() { return KestovanPages.get(this.page); },
    }));

    // Offers a reload once an update check installed a new dashboard bundle.
    Alpine.data('sideloadBanner', () => ({
      pending: null,
      async init() {
        const r = await KApi.get('/api/dashboard/sideload-status');
        this.pending = r.ok && r.data ? r.data.pending_reload : null;
      },
      async reload() {
        await KApi.post('/api/dashboard/sideload-reload-ack');
        location.reload();
      },
    }));

    // The page shown for a registered page without a component of its own.
    Alpine.data('panelPage', (id) => ({
      def: KestovanPages.get(id),
      panels: [],
      loading: true,
      async init() { await this.load(); },
      async load() {
        this.loading = true;
        this.panels = await Promise.all((this.def.panels || []).map(loadPanel));
        this.loading = false;
      },
    }));
  });
})();
