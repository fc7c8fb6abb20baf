// Controls shared by the Settings and Runtime pages: reloads and a graceful shutdown.
(() => {
  async function run(path, done) {
    const r = await KApi.post(path);
    if (r.unavailable) KApi.toast('This control is ' + KApi.UNAVAILABLE + '.', 'error');
    else if (!r.ok) KApi.toast(r.error, 'error');
    else KApi.toast(done);
    return r;
  }
  window.KDaemon = {
    reloadConfig: () => run('/api/config/reload', 'Configuration reloaded.'),
    reloadChannels: () => run('/api/channels/reload', 'Channels reloaded.'),
    reloadIntegrations: () => run('/api/integrations/reload', 'Integrations reloaded.'),
    async shutdown() {
      if (!confirm('Stop the daemon? Running agents are saved first.')) return null;
      return run('/api/shutdown', 'The daemon is shutting down.');
    },
  };
})();
