// Trajectories, refreshed by kernel events.
(() => {
  KestovanPages.register({
    id: 'trajectories',
    title: 'Trajectories',
    group: 'Memory',
    panels: [
      { title: 'Trajectories', path: '/api/trajectories' },
    ],
  });
})();
