// The logs page: the live audit feed, the daemon's trace file and the audit trail.
(() => {
  KestovanPages.register({
    id: 'logs',
    title: 'Logs',
    group: 'Monitor',
    panels: [
      { title: 'Daemon log', path: '/api/logs/daemon/recent' },
      { title: 'Audit trail', path: '/api/audit/recent' },
      { title: 'Audit chain', path: '/api/audit/verify' },
    ],
  });
})();
