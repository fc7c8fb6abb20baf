// The scheduler: cron jobs and event triggers in one view.
(() => {
  KestovanPages.register({
    id: 'scheduler',
    title: 'Scheduler',
    group: 'Automate',
    panels: [
      { title: 'Cron jobs', path: '/api/cron/jobs' },
      { title: 'Triggers', path: '/api/triggers' },
      { title: 'Schedules', path: '/api/schedules' },
    ],
  });
})();
