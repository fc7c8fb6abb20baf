// Product analytics over posthog-js, off unless the build configured a project key and the
// user said yes. Only coarse events leave the page: never prompts, keys or chat text.
(() => {
  const CONSENT_KEY = 'kestovan.analytics.consent';
  const config = window.__KESTOVAN_POSTHOG__ || { configured: false };
  let started = false;

  function consent() {
    try { return localStorage.getItem(CONSENT_KEY); } catch (_) { return null; }
  }

  function start() {
    if (started || !config.configured || consent() !== 'yes' || !window.posthog) return;
    window.posthog.init(config.apiKey, {
      api_host: config.api_host,
      autocapture: false,
      capture_pageview: false,
      disable_session_recording: true,
      persistence: 'localStorage',
      bootstrap: { distinctID: config.distinct_id },
    });
    started = true;
  }

  const KAnalytics = {
    configured: !!config.configured,
    consent,
    setConsent(yes) {
      try { localStorage.setItem(CONSENT_KEY, yes ? 'yes' : 'no'); } catch (_) { /* private mode */ }
      if (yes) start();
      else if (started && window.posthog) window.posthog.opt_out_capturing();
    },
    // Event names and small counts only.
    track(event, props) {
      if (!started) return;
      const safe = {};
      for (const [k, v] of Object.entries(props || {})) {
        if (typeof v === 'number' || typeof v === 'boolean' || (typeof v === 'string' && v.length <= 40)) safe[k] = v;
      }
      window.posthog.capture(event, safe);
    },
    sessionStart() {
      this.track('dashboard_session_start', {});
      const day = new Date().toISOString().slice(0, 10);
      try {
        if (localStorage.getItem('kestovan.analytics.day') !== day) {
          localStorage.setItem('kestovan.analytics.day', day);
          this.track('dashboard_daily_active', {});
        }
      } catch (_) { /* private mode */ }
    },
    navigate(page) { this.track('dashboard_navigate', { page }); },
    usageSnapshot(agents) { this.track('dashboard_usage_snapshot', { agents }); },
    palette(action) { this.track('dashboard_command_palette', { action }); },
    ui(name) { this.track('dashboard_ui', { name }); },
  };
  window.KAnalytics = KAnalytics;
  start();
})();
