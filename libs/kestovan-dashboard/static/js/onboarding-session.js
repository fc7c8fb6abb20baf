// First install or returning user: remembered in local storage.
(() => {
  const KEY = 'kestovan.onboarded';
  window.KOnboarding = {
    isFirstRun() { try { return localStorage.getItem(KEY) !== '1'; } catch (_) { return false; } },
    markDone() { try { localStorage.setItem(KEY, '1'); } catch (_) { /* private mode */ } },
  };
})();
