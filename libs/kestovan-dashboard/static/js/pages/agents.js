// The agents page: the fleet, a spawn wizard from templates, and each agent's detail.
(() => {
  KestovanPages.register({ id: 'agents', title: 'Agents', group: 'Agents', component: 'agents' });

  const PRESETS = {
    concise: 'Answer briefly and precisely.',
    friendly: 'Be warm, patient and encouraging.',
    analyst: 'Reason step by step and show your evidence.',
  };

  document.addEventListener('alpine:init', () => {
    Alpine.data('agentsPage', () => ({
      ...KPageLoadError.fields(),
      ...KFleetVitals.fleetFields(),
      loadFleet: KFleetVitals.loadFleet,
      agentState: KFleetVitals.agentState,
      templates: [],
      step: 0,
      spawn: { template: '', name: '', preset: 'concise' },
      presets: Object.keys(PRESETS),
      detail: null,
      tab: 'info',
      files: [],
      async init() { await this.refresh(); },
      async refresh() {
        const r = await this.loadFleet();
        if (!r.ok) KPageLoadError.set(this, r);
        const t = await KApi.get('/api/templates');
        this.templates = KView.items(t.ok ? t.data : null) || [];
      },
      templateName(t) { return typeof t === 'string' ? t : t.name || t.id || ''; },
      async doSpawn() {
        const name = this.spawn.template;
        const tpl = await KApi.get('/api/templates/' + encodeURIComponent(name));
        if (!tpl.ok) return KApi.toast(tpl.error, 'error');
        let manifest = (tpl.data && (tpl.data.manifest_toml || tpl.data.manifest || tpl.data.content)) || '';
        if (typeof manifest !== 'string') manifest = '';
        if (this.spawn.name) manifest = manifest.replace(/^name\s*=.*$/m, 'name = ' + JSON.stringify(this.spawn.name));
        const r = await KApi.post('/api/agents', { manifest_toml: manifest });
        if (!r.ok) return KApi.toast(r.error, 'error');
        KApi.toast('Spawned ' + (r.data.name || r.data.agent_id) + '.');
        this.step = 0;
        await this.refresh();
      },
      async open(a) {
        const r = await KApi.get('/api/agents/' + encodeURIComponent(a.id));
        this.detail = r.ok ? r.data : { id: a.id, error: r.error };
        this.tab = 'info';
        const f = await KApi.get('/api/agents/' + encodeURIComponent(a.id) + '/files');
        this.files = KView.items(f.ok ? f.data : null) || [];
      },
      async stop(a) {
        const r = await KApi.post('/api/agents/' + encodeURIComponent(a.id) + '/stop');
        KApi.toast(r.ok ? 'Stopped the current turn.' : r.error, r.ok ? 'info' : 'error');
      },
      async remove(a) {
        if (!confirm('Delete ' + (a.name || a.id) + '?')) return;
        const r = await KApi.del('/api/agents/' + encodeURIComponent(a.id));
        KApi.toast(r.ok ? 'Deleted.' : r.error, r.ok ? 'info' : 'error');
        this.detail = null;
        await this.refresh();
      },
      presetText() { return PRESETS[this.spawn.preset] || ''; },
      pairs(d) { return KView.pairs(d); },
    }));
  });
})();
