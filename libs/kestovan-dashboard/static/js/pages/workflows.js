// The workflows page: the workflows and their runs.
(() => {
  KestovanPages.register({
    id: 'workflows',
    title: 'Workflows',
    group: 'Automate',
    panels: [
      { title: 'Workflows', path: '/api/workflows' },
    ],
  });
})();
