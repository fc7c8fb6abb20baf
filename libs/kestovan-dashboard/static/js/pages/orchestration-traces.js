// Multi-agent delegation traces.
(() => {
  KestovanPages.register({
    id: 'orchestration-traces',
    title: 'Delegation traces',
    group: 'Monitor',
    panels: [
      { title: 'Traces', path: '/api/orchestration/traces' },
    ],
  });
})();
