// Agent topology and the inter-agent communication feed.
(() => {
  KestovanPages.register({
    id: 'comms',
    title: 'Comms',
    group: 'Monitor',
    panels: [
      { title: 'Topology', path: '/api/comms/topology' },
      { title: 'Messages', path: '/api/comms/events' },
    ],
  });
})();
