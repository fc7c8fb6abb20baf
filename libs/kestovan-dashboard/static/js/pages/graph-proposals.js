// The improvement proposal ledger, refreshed by kernel events.
(() => {
  KestovanPages.register({
    id: 'graph-proposals',
    title: 'Proposals',
    group: 'Memory',
    panels: [
      { title: 'Proposals', path: '/api/graph-memory/procedures' },
    ],
  });
})();
