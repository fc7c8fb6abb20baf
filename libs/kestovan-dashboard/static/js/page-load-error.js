// The fields every page uses for a failed load, kept in the global store, and a copy button.
(() => {
  window.KPageLoadError = {
    fields() { return { loadError: '', loadErrorDetail: '' }; },
    set(target, result) {
      target.loadError = result.unavailable ? 'This page is ' + KApi.UNAVAILABLE + '.' : (result.error || '');
      target.loadErrorDetail = result.status ? 'HTTP ' + result.status : '';
      if (window.Alpine && Alpine.store('app')) Alpine.store('app').lastError = target.loadError;
    },
    clear(target) { target.loadError = ''; target.loadErrorDetail = ''; },
    async copy(target) {
      const text = [target.loadError, target.loadErrorDetail].filter(Boolean).join('\n');
      try {
        await navigator.clipboard.writeText(text);
        KApi.toast('Error details copied.');
      } catch (_) {
        KApi.toast('The clipboard is not available here.', 'error');
      }
    },
  };
})();
