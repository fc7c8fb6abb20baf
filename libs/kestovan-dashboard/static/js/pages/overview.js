// The overview (landing) page: the daemon's figures and the providers' state.
(() => {
  KestovanPages.register({ id: 'overview', title: 'Overview', group: 'Monitor', component: 'overview' });

  document.addEventListener('alpine:init', () => {
    Alpine.data('overviewPage', () => ({
      ...KPageLoadError.fields(),
      ...KFleetVitals.fleetFields(),
      loadFleet: KFleetVitals.loadFleet,
      agentState: KFleetVitals.agentState,
      status: null,
      health: null,
      providers: null,
      async init() {
        const [status, health] = await Promise.all([KApi.get('/api/status'), KApi.get('/api/health'), this.loadFleet()]);
        if (!status.ok) KPageLoadError.set(this, status);
        this.status = status.ok ? status.data : null;
        this.health = health.ok ? health.data : null;
        this.providers = await KLoadPanel({ title: 'Providers', path: '/api/providers' });
        KAnalytics.usageSnapshot(this.fleet.total);
      },
      pairs(d) { return KView.pairs(d); },
    }));
  });
})();
