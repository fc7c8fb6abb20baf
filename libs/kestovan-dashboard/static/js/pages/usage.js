// Usage analytics: per-model and per-agent spend, the daily series as charts.
(() => {
  KestovanPages.register({
    id: 'usage',
    title: 'Usage',
    group: 'Monitor',
    component: 'usage',
    panels: [
      { title: 'Summary', path: '/api/usage/summary' },
      { title: 'By model', path: '/api/usage/by-model' },
      { title: 'Daily', path: '/api/usage/daily' },
      { title: 'Budget', path: '/api/budget' },
    ],
  });

  document.addEventListener('alpine:init', () => {
    Alpine.data('usagePage', () => ({
      panels: [],
      charts: [],
      async init() {
        this.panels = await Promise.all(KestovanPages.get('usage').panels.map(KLoadPanel));
        this.$nextTick(() => this.draw());
      },
      draw() {
        if (!window.Chart) return;
        const byModel = this.panels.find((p) => p.path === '/api/usage/by-model');
        if (byModel && byModel.rows && byModel.rows.length && this.$refs.models) {
          this.charts.push(new window.Chart(this.$refs.models, {
            type: 'doughnut',
            data: {
              labels: byModel.rows.map((r) => r.model || r.name || ''),
              datasets: [{ data: byModel.rows.map((r) => Number(r.cost_usd || r.total_cost_usd || 0)) }],
            },
            options: { maintainAspectRatio: false },
          }));
        }
        const daily = this.panels.find((p) => p.path === '/api/usage/daily');
        if (daily && daily.rows && daily.rows.length && this.$refs.daily) {
          this.charts.push(new window.Chart(this.$refs.daily, {
            type: 'bar',
            data: {
              labels: daily.rows.map((r) => r.date || r.day || ''),
              datasets: [{ label: 'USD', data: daily.rows.map((r) => Number(r.cost_usd || 0)) }],
            },
            options: { maintainAspectRatio: false },
          }));
        }
      },
      get hasCharts() {
        return this.panels.some((p) => (p.path === '/api/usage/by-model' || p.path === '/api/usage/daily') && p.rows && p.rows.length);
      },
      destroy() { this.charts.forEach((c) => c.destroy()); },
    }));
  });
})();
