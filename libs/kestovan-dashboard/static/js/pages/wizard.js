// The first-run wizard: a provider, a first agent, a channel.
(() => {
  KestovanPages.register({ id: 'wizard', title: 'Setup wizard', group: 'System', component: 'wizard' });

  document.addEventListener('alpine:init', () => {
    Alpine.data('wizardPage', () => ({
      step: 1,
      providers: null,
      templates: [],
      channels: null,
      async init() {
        this.providers = await KLoadPanel({ title: 'Providers', path: '/api/providers' });
        const t = await KApi.get('/api/templates');
        this.templates = KView.items(t.ok ? t.data : null) || [];
        this.channels = await KLoadPanel({ title: 'Channels', path: '/api/channels' });
      },
      next() { this.step = Math.min(3, this.step + 1); },
      back() { this.step = Math.max(1, this.step - 1); },
      finish() {
        KOnboarding.markDone();
        location.hash = '#overview';
      },
    }));
  });
})();
