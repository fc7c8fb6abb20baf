// The sessions page: every agent session, and the agents' memory.
(() => {
  KestovanPages.register({
    id: 'sessions',
    title: 'Sessions',
    group: 'Monitor',
    panels: [
      { title: 'Sessions', path: '/api/sessions' },
    ],
  });
})();
