// The event timeline: the audit trail, filtered.
(() => {
  KestovanPages.register({
    id: 'timeline',
    title: 'Timeline',
    group: 'Monitor',
    panels: [
      { title: 'Recent events', path: '/api/audit/recent' },
    ],
  });
})();
