// Start-up benchmark: the program ends itself once the page's first frame is painted.
requestAnimationFrame(() => requestAnimationFrame(() => window.__STUDIO__.invoke('plugin:process|exit', { code: 0 })));
