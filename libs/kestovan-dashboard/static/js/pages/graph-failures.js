// Typed failures, refreshed by kernel events.
(() => {
  KestovanPages.register({
    id: 'graph-failures',
    title: 'Failures',
    group: 'Memory',
    panels: [
      { title: 'Failures', path: '/api/graph-memory/failures/search' },
    ],
  });
})();
