// Files below the daemon's home folder; edits only through the configured allow-list.
(() => {
  KestovanPages.register({
    id: 'home-files',
    title: 'Home files',
    group: 'System',
    panels: [{ title: 'Home folder', path: '/api/kestovan-home/list' }],
  });
})();
