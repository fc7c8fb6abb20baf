// Saved chat outputs, kept in local storage, and the Bookmarks page.
(() => {
  const KEY = 'kestovan.bookmarks';
  function read() {
    try { return JSON.parse(localStorage.getItem(KEY) || '[]'); } catch (_) { return []; }
  }
  function write(list) {
    try { localStorage.setItem(KEY, JSON.stringify(list)); } catch (_) { /* private mode */ }
  }
  window.KBookmarks = {
    list: read,
    add(agent, text) {
      const list = read();
      list.unshift({ id: String(Date.now()), agent, text, saved_at: new Date().toISOString() });
      write(list.slice(0, 500));
      KApi.toast('Saved to bookmarks.');
    },
    remove(id) { write(read().filter((b) => b.id !== id)); },
  };

  KestovanPages.register({ id: 'bookmarks', title: 'Bookmarks', group: 'Chat', component: 'bookmarks' });
  document.addEventListener('alpine:init', () => {
    Alpine.data('bookmarksPage', () => ({
      items: read(),
      remove(id) {
        KBookmarks.remove(id);
        this.items = read();
      },
    }));
  });
})();
