// Module script of every fixture page: proves modules and dynamic imports load from the bundle.
window.__moduleRan = true;
document.getElementById('page')?.setAttribute('data-module', 'ran');
import('/assets/lazy.js').then((m) => { window.__dynamicImport = m.value; });
