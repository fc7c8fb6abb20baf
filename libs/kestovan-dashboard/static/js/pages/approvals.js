// The approval queue for sensitive agent actions.
(() => {
  KestovanPages.register({
    id: 'approvals',
    title: 'Approvals',
    group: 'Monitor',
    panels: [
      { title: 'Waiting for approval', path: '/api/approvals' },
    ],
  });
})();
