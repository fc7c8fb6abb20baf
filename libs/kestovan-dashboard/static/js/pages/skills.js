// The skills page: Marrowix and Skeinry skills, local skills and MCP servers.
(() => {
  KestovanPages.register({
    id: 'skills',
    title: 'Skills',
    group: 'Connect',
    panels: [
      { title: 'Installed skills', path: '/api/skills' },
      { title: 'Skeinry', path: '/api/skeinry/browse' },
      { title: 'MCP servers', path: '/api/mcp/servers' },
    ],
  });
})();
