#include "browser/page_scripts.hpp"

#include "browser/cdp.hpp"

namespace kestovan::runtime::browser::scripts {

const std::string_view kReadableContent = R"JS((() => {
  const title = document.title || '';
  const url = location.href || '';
  if (!document.body) return JSON.stringify({title, url, content: ''});
  const clone = document.body.cloneNode(true);
  clone.querySelectorAll('script, style, nav, footer, header, aside, iframe, noscript, svg, canvas').forEach(e => e.remove());
  const root = clone.querySelector('main, article, [role="main"], .content, #content') || clone;
  const lines = [];
  const walk = (node) => {
    if (node.nodeType === 3) { const t = node.textContent.trim(); if (t) lines.push(t); return; }
    if (node.nodeType !== 1) return;
    const tag = node.tagName.toLowerCase();
    if (/^h[1-6]$/.test(tag)) { lines.push('\n' + '#'.repeat(Number(tag[1])) + ' ' + node.textContent.trim()); return; }
    if (tag === 'a') {
      const href = node.href || ''; const text = node.textContent.trim();
      if (href && text) { lines.push('[' + text + '](' + href + ')'); return; }
    }
    if (tag === 'li') { lines.push('- ' + node.textContent.trim()); return; }
    if (tag === 'br') { lines.push(''); return; }
    const block = tag === 'p' || tag === 'div' || tag === 'section' || tag === 'tr';
    if (block) lines.push('');
    for (const c of node.childNodes) walk(c);
    if (block) lines.push('');
  };
  walk(root);
  let content = lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  if (content.length > 50000) content = content.slice(0, 50000) + '\n... (truncated)';
  return JSON.stringify({title, url, content});
})())JS";

const std::string_view kSnapshot = R"JS((() => {
  const sel = 'a, button, input, textarea, select, [role="button"], [role="tab"], [role="menuitem"], [role="link"], [role="checkbox"], [role="radio"], [role="switch"], [role="combobox"], [role="listbox"], [role="option"], [tabindex], label, summary, details';
  const s = (v) => (typeof v === 'string' ? v : '');
  const out = [];
  for (const el of document.querySelectorAll(sel)) {
    if (el.offsetParent === null && el.tagName !== 'INPUT' && el.getAttribute('type') !== 'hidden') continue;
    const tag = el.tagName.toLowerCase();
    const rec = {tag, role: el.getAttribute('role') || '', type: s(el.type), name: s(el.name), id: s(el.id),
                 ariaLabel: el.getAttribute('aria-label') || '', placeholder: s(el.placeholder),
                 text: (el.textContent || '').trim().slice(0, 80)};
    rec.value = (tag === 'input' || tag === 'textarea' || tag === 'select')
        ? (tag === 'input' && el.type === 'password' ? '' : s(el.value).slice(0, 60)) : '';
    if ('checked' in el) rec.checked = el.checked;
    if ('disabled' in el) rec.disabled = el.disabled;
    rec.href = s(el.href).slice(0, 120);
    rec.testId = el.getAttribute('data-testid') || '';
    rec.selectorHint = rec.id ? '#' + rec.id
        : rec.name ? tag + '[name="' + rec.name + '"]'
        : rec.testId ? '[data-testid="' + rec.testId + '"]'
        : rec.ariaLabel ? '[aria-label="' + rec.ariaLabel + '"]' : '';
    out.push(rec);
  }
  return JSON.stringify({url: location.href, title: document.title, readyState: document.readyState,
                         elementCount: out.length, elements: out.slice(0, 100)});
})())JS";

namespace {

constexpr std::string_view kSetValue = R"JS(
  const kvSetValue = (el, v) => {
    const proto = el instanceof HTMLInputElement ? HTMLInputElement.prototype
        : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : null;
    const d = proto ? Object.getOwnPropertyDescriptor(proto, 'value') : null;
    if (d && d.set) d.set.call(el, v); else el.value = v;
    for (const t of ['input', 'change', 'blur']) el.dispatchEvent(new Event(t, {bubbles: true}));
  };
)JS";

constexpr std::string_view kClickBody = R"JS(
  let el = document.querySelector(S);
  let count = document.querySelectorAll(S).length;
  let strategy = 'css';
  if (!el) {
    strategy = 'text_fallback'; count = 0;
    const low = S.toLowerCase();
    for (const c of document.querySelectorAll('a, button, [role="button"], [role="tab"], [role="menuitem"], input[type="submit"], input[type="button"], [onclick], [tabindex]')) {
      const t = (c.textContent || '').trim().toLowerCase();
      const a = (c.getAttribute('aria-label') || '').toLowerCase();
      const ti = (c.getAttribute('title') || '').toLowerCase();
      if (t.includes(low) || a.includes(low) || ti.includes(low)) { el = c; count = 1; break; }
    }
  }
  if (!el) {
    const n = document.querySelectorAll('a, button, input, select, textarea, [role="button"], [role="tab"]').length;
    return JSON.stringify({success: false, error: 'Element not found: ' + S, url: location.href,
      readyState: document.readyState, matchCount: 0, interactiveElements: n,
      hint: n === 0 ? 'Page may still be loading (0 interactive elements found). Try browser_wait first.'
          : 'Found ' + n + ' interactive elements but none matched. Try browser_snapshot to see available elements, or browser_click_text with visible text.'});
  }
  el.scrollIntoView({block: 'center', behavior: 'instant'});
  el.click();
  return JSON.stringify({success: true, tag: el.tagName, text: (el.textContent || '').slice(0, 100).trim(), strategy, matchCount: count});
)JS";

constexpr std::string_view kClickTextBody = R"JS(
  const low = T.toLowerCase();
  const cands = Array.from(document.querySelectorAll('a, button, [role="button"], [role="tab"], [role="menuitem"], [role="link"], input[type="submit"], input[type="button"], label, summary, [onclick], [tabindex]'));
  let best = null, bestLen = Infinity;
  for (const c of cands) {
    const strs = [(c.textContent || '').trim().toLowerCase(), (c.getAttribute('aria-label') || '').toLowerCase(),
                  (c.getAttribute('title') || '').toLowerCase(), (typeof c.value === 'string' ? c.value : '').toLowerCase()];
    for (const s of strs) {
      if (s && s.includes(low) && s.length < bestLen) { best = c; bestLen = s.length; }
    }
  }
  if (!best) {
    return JSON.stringify({success: false, error: 'No clickable element with text: ' + T, url: location.href,
      readyState: document.readyState,
      availableClickable: cands.slice(0, 20).map(c => (c.textContent || '').trim().slice(0, 60))});
  }
  best.scrollIntoView({block: 'center', behavior: 'instant'});
  best.click();
  return JSON.stringify({success: true, tag: best.tagName, text: (best.textContent || '').slice(0, 100).trim(), role: best.getAttribute('role') || ''});
)JS";

constexpr std::string_view kTypeBody = R"JS(
  const low = S.toLowerCase();
  let el = document.querySelector(S), strategy = 'css';
  if (!el) { el = document.querySelector('input[name="' + CSS.escape(S) + '"], textarea[name="' + CSS.escape(S) + '"]'); strategy = 'name'; }
  if (!el) {
    strategy = 'placeholder';
    el = Array.from(document.querySelectorAll('input, textarea')).find(e => (e.placeholder || '').toLowerCase().includes(low)) || null;
  }
  if (!el) {
    strategy = 'label';
    for (const l of document.querySelectorAll('label')) {
      if (!(l.textContent || '').trim().toLowerCase().includes(low)) continue;
      const f = l.getAttribute('for');
      if (f) { el = document.getElementById(f); break; }
      const inner = l.querySelector('input, textarea, select');
      if (inner) { el = inner; break; }
    }
  }
  if (!el) {
    const n = document.querySelectorAll('input, textarea, select').length;
    return JSON.stringify({success: false, error: 'Input not found: ' + S, url: location.href, readyState: document.readyState,
      inputCount: n, hint: n === 0 ? 'No input elements on page. Page may still be loading or this is not a form page.'
          : 'Found ' + n + ' input elements but none matched selector "' + S + '". Try browser_fill with field name/label, or browser_snapshot to see available fields.'});
  }
  el.focus();
  kvSetValue(el, V);
  return JSON.stringify({success: true, selector: S, strategy, typed: V.length + ' chars'});
)JS";

constexpr std::string_view kFillBody = R"JS(
  const low = F.toLowerCase();
  let el = null, strategy = 'css';
  try { el = document.querySelector(F); } catch (e) { el = null; }
  if (!el) { strategy = 'name'; const q = CSS.escape(F); el = document.querySelector('input[name="' + q + '"], textarea[name="' + q + '"], select[name="' + q + '"]'); }
  if (!el) { strategy = 'testid'; el = document.querySelector('[data-testid="' + CSS.escape(F) + '"]'); }
  if (!el) { strategy = 'id'; el = document.getElementById(F); }
  if (!el) { strategy = 'aria-label'; el = Array.from(document.querySelectorAll('input, textarea, select')).find(e => (e.getAttribute('aria-label') || '').toLowerCase().includes(low)) || null; }
  if (!el) { strategy = 'placeholder'; el = Array.from(document.querySelectorAll('input, textarea')).find(e => (e.placeholder || '').toLowerCase().includes(low)) || null; }
  if (!el) {
    strategy = 'label';
    for (const l of document.querySelectorAll('label')) {
      if (!(l.textContent || '').trim().toLowerCase().includes(low)) continue;
      const f = l.getAttribute('for');
      let found = f ? document.getElementById(f) : null;
      if (!found) found = l.querySelector('input, textarea, select');
      if (found) { el = found; break; }
    }
  }
  if (!el) {
    const s = (v) => (typeof v === 'string' ? v : '');
    return JSON.stringify({success: false, error: 'Field not found: ' + F, url: location.href,
      availableFields: Array.from(document.querySelectorAll('input, textarea, select')).slice(0, 15).map(e => ({
        tag: e.tagName.toLowerCase(), type: s(e.type), name: s(e.name), id: s(e.id),
        placeholder: s(e.placeholder).slice(0, 40), ariaLabel: (e.getAttribute('aria-label') || '').slice(0, 40)})),
      hint: 'Use one of the name/id/placeholder/aria-label values above, or browser_snapshot for a full page map.'});
  }
  el.scrollIntoView({block: 'center', behavior: 'instant'});
  el.focus();
  kvSetValue(el, V);
  return JSON.stringify({success: true, field: F, strategy, tag: el.tagName, name: el.name || '', filled: V.length + ' chars'});
)JS";

std::string iife(std::string_view bindings, std::string_view body) {
  std::string s = "(() => {";
  s += bindings;
  s += body;
  s += "})()";
  return s;
}

std::string js_const(std::string_view name, std::string_view value) {
  return "\n  const " + std::string(name) + " = " + js_literal(value) + ";";
}

}  // namespace

std::string click(std::string_view selector) { return iife(js_const("S", selector), kClickBody); }

std::string click_text(std::string_view text) { return iife(js_const("T", text), kClickTextBody); }

std::string type(std::string_view selector, std::string_view text) {
  return iife(js_const("S", selector) + js_const("V", text) + std::string(kSetValue), kTypeBody);
}

std::string fill(std::string_view field, std::string_view value) {
  return iife(js_const("F", field) + js_const("V", value) + std::string(kSetValue), kFillBody);
}

std::string wait_probe(std::string_view selector) {
  return iife(js_const("S", selector), R"JS(
  const el = document.querySelector(S);
  if (!el) return null;
  return JSON.stringify({found: true, tag: el.tagName, visible: el.offsetParent !== null || el.tagName === 'INPUT'});
)JS");
}

std::string wait_page_state(std::string_view selector) {
  const std::string s = js_literal(selector);
  return "JSON.stringify({url: location.href, readyState: document.readyState, title: document.title, "
         "selectorMatchCount: document.querySelectorAll(" +
         s +
         ").length, totalElements: document.querySelectorAll('*').length, interactiveElements: "
         "document.querySelectorAll('input, button, a, select, textarea, [role=\"button\"], [role=\"tab\"]').length})";
}

}  // namespace kestovan::runtime::browser::scripts
