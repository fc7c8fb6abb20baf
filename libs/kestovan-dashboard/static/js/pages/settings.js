// The settings page: the API key this browser sends, theme, analytics consent, and the
// daemon's configuration, providers, models, tools and security.
(() => {
  KestovanPages.register({
    id: 'settings',
    title: 'Settings',
    group: 'System',
    component: 'settings',
    panels: [
      { title: 'Configuration', path: '/api/config' },
      { title: 'Providers', path: '/api/providers' },
      { title: 'Models', path: '/api/models' },
      { title: 'Tools', path: '/api/tools' },
      { title: 'Security', path: '/api/security' },
      { title: 'Network hints', path: '/api/system/network-hints' },
      { title: 'Migration', path: '/api/migrate/detect' },
    ],
  });

  document.addEventListener('alpine:init', () => {
    Alpine.data('settingsPage', () => ({
      apiKey: KApi.apiKey(),
      consent: KAnalytics.consent() === 'yes',
      analyticsConfigured: KAnalytics.configured,
      version: null,
      panels: [],
      async init() {
        const v = await KApi.get('/api/version');
        this.version = v.ok ? v.data : null;
        this.panels = await Promise.all(KestovanPages.get('settings').panels.map(KLoadPanel));
      },
      saveKey() {
        KApi.setApiKey(this.apiKey.trim());
        KApi.toast('API key saved in this browser.');
      },
      setConsent(yes) {
        this.consent = yes;
        KAnalytics.setConsent(yes);
      },
      pairs(d) { return KView.pairs(d); },
    }));
  });
})();
