// The visual workflow designer: steps dragged into order, saved as a workflow.
(() => {
  KestovanPages.register({ id: 'workflow-builder', title: 'Workflow builder', group: 'Automate', component: 'workflowBuilder' });

  document.addEventListener('alpine:init', () => {
    Alpine.data('workflowBuilderPage', () => ({
      name: '',
      steps: [{ id: 1, agent: '', prompt: '' }],
      dragging: null,
      add() { this.steps.push({ id: Date.now(), agent: '', prompt: '' }); },
      removeStep(i) { this.steps.splice(i, 1); },
      dragStart(i) { this.dragging = i; },
      drop(i) {
        if (this.dragging === null || this.dragging === i) return;
        const [s] = this.steps.splice(this.dragging, 1);
        this.steps.splice(i, 0, s);
        this.dragging = null;
      },
      async save() {
        const body = { name: this.name, steps: this.steps.map((s) => ({ agent_name: s.agent, prompt: s.prompt })) };
        const r = await KApi.post('/api/workflows', body);
        KApi.toast(r.ok ? 'Workflow saved.' : r.unavailable ? 'Workflows are ' + KApi.UNAVAILABLE + '.' : r.error, r.ok ? 'info' : 'error');
      },
    }));
  });
})();
