// The runtime page: the system and its providers.
(() => {
  KestovanPages.register({
    id: 'runtime',
    title: 'Runtime',
    group: 'System',
    panels: [
      { title: 'Status', path: '/api/status' },
      { title: 'Health', path: '/api/health/detail' },
      { title: 'Daemon resources', path: '/api/system/daemon-resources' },
      { title: 'Providers', path: '/api/providers' },
    ],
    actions: [
      { label: 'Reload configuration', run: () => KDaemon.reloadConfig() },
      { label: 'Reload channels', run: () => KDaemon.reloadChannels() },
      { label: 'Reload integrations', run: () => KDaemon.reloadIntegrations() },
      { label: 'Shut down', run: () => KDaemon.shutdown() },
    ],
  });
})();
