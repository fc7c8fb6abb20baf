// The hands page: curated autonomous capability packages.
(() => {
  KestovanPages.register({
    id: 'hands',
    title: 'Hands',
    group: 'Automate',
    panels: [
      { title: 'Available hands', path: '/api/hands' },
      { title: 'Active hands', path: '/api/hands/active' },
    ],
  });
})();
