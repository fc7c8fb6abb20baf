// KaTeX 0.16.21, fetched from its CDN the first time a chat message holds LaTeX delimiters.
(() => {
  const BASE = 'https://cdn.jsdelivr.net/npm/katex@0.16.21/dist/';
  let loading = null;
  const DELIMS = /(\$\$[\s\S]+?\$\$|\\\[[\s\S]+?\\\]|\\\([\s\S]+?\\\))/;

  function load() {
    if (window.katex) return Promise.resolve(window.katex);
    if (loading) return loading;
    loading = new Promise((resolve, reject) => {
      const css = document.createElement('link');
      css.rel = 'stylesheet';
      css.href = BASE + 'katex.min.css';
      document.head.appendChild(css);
      const s = document.createElement('script');
      s.src = BASE + 'katex.min.js';
      s.onload = () => resolve(window.katex);
      s.onerror = () => { loading = null; reject(new Error('KaTeX did not load')); };
      document.head.appendChild(s);
    });
    return loading;
  }

  window.KKatex = {
    hasMath: (text) => DELIMS.test(text || ''),
    async render(el) {
      if (!el || !DELIMS.test(el.textContent)) return;
      let katex;
      try { katex = await load(); } catch (_) { return; }
      el.innerHTML = el.innerHTML.replace(/\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]|\\\(([\s\S]+?)\\\)/g, (m, a, b, c) => {
        try {
          return katex.renderToString(a || b || c, { displayMode: !c, throwOnError: false });
        } catch (_) {
          return m;
        }
      });
    },
  };
})();
