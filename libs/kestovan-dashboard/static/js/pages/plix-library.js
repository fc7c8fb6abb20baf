// The program library: the Plix programs of the synchronised library.
(() => {
  KestovanPages.register({
    id: 'plix-library',
    title: 'Program library',
    group: 'Build',
    panels: [
      { title: 'Library', path: '/api/plix/library' },
      { title: 'Curated programs', path: '/api/plix/library/curated' },
      { title: 'Runtime', path: '/api/plix/runtime-version' },
    ],
  });
})();
