// Graph memory: a force-directed drawing of an agent's memory graph.
(() => {
  KestovanPages.register({ id: 'graph-memory', title: 'Graph memory', group: 'Memory', component: 'graphMemory' });

  document.addEventListener('alpine:init', () => {
    Alpine.data('graphMemoryPage', () => ({
      ...KPageLoadError.fields(),
      graph: null,
      sim: null,
      async init() {
        const r = await KApi.get('/api/graph-memory');
        if (!r.ok) return KPageLoadError.set(this, r);
        this.graph = r.data || {};
        this.$nextTick(() => this.draw());
      },
      draw() {
        const nodes = (this.graph.nodes || []).map((n) => Object.assign({}, n));
        const links = (this.graph.edges || this.graph.links || []).map((e) => ({ source: e.source || e.from, target: e.target || e.to }));
        if (!window.d3 || !this.$refs.svg || !nodes.length) return;
        const svg = window.d3.select(this.$refs.svg);
        const { width, height } = this.$refs.svg.getBoundingClientRect();
        const link = svg.append('g').attr('stroke', '#555').selectAll('line').data(links).join('line');
        const node = svg.append('g').selectAll('circle').data(nodes).join('circle').attr('r', 5).attr('fill', '#f0a830');
        node.append('title').text((d) => d.label || d.id);
        this.sim = window.d3.forceSimulation(nodes)
          .force('link', window.d3.forceLink(links).id((d) => d.id))
          .force('charge', window.d3.forceManyBody().strength(-40))
          .force('center', window.d3.forceCenter(width / 2, height / 2))
          .on('tick', () => {
            link.attr('x1', (d) => d.source.x).attr('y1', (d) => d.source.y).attr('x2', (d) => d.target.x).attr('y2', (d) => d.target.y);
            node.attr('cx', (d) => d.x).attr('cy', (d) => d.y);
          });
      },
      destroy() { if (this.sim) this.sim.stop(); },
    }));
  });
})();
