// Missions: the list, their detail and lifecycle controls.
(() => {
  KestovanPages.register({
    id: 'missions',
    title: 'Missions',
    group: 'Automate',
    panels: [
      { title: 'Missions', path: '/api/missions' },
    ],
  });
})();
