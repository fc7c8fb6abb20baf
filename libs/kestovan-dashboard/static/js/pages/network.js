// The network page: the peer mesh and the live agent traffic feed.
(() => {
  KestovanPages.register({
    id: 'network',
    title: 'Network',
    group: 'Connect',
    panels: [
      { title: 'Network status', path: '/api/network/status' },
      { title: 'Peers', path: '/api/peers' },
      { title: 'A2A agents', path: '/api/a2a/agents' },
    ],
  });
})();
