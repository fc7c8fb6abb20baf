// The fleet strip of the Agents and Overview pages: how many agents run, idle or fail.
(() => {
  window.KFleetVitals = {
    fleetFields() { return { fleet: { total: 0, running: 0, other: 0 }, agentsList: [] }; },
    async loadFleet() {
      const r = await KApi.get('/api/agents');
      const list = r.ok && Array.isArray(r.data) ? r.data : [];
      this.agentsList = list;
      const running = list.filter((a) => String(a.state || a.status || '').toLowerCase() === 'running').length;
      this.fleet = { total: list.length, running, other: list.length - running };
      if (window.Alpine) Alpine.store('app').agents = list;
      return r;
    },
    agentState(a) { return String(a.state || a.status || 'unknown'); },
  };
})();
