// Finds what a page lets spill: an element whose content is wider or taller than its own box
// (text over a tile's border, content cut at the edge of a box that neither scrolls nor says so
// with an ellipsis), a row that presses its items against each other (a heading running into
// the button beside it), and a box that leaves the window at its sides. The page scrolls, so
// nothing is judged against the window's bottom.

// A page script (for studio.run): arguments[0] is the selector of the part to look into
// (the whole document when none); the result lists what spills, worst first, empty when
// everything fits.
export const OVERFLOW_SCRIPT = `
  const root = arguments[0] ? document.querySelector(arguments[0]) : document.documentElement;
  if (!root) return ['no element ' + arguments[0]];
  const width = document.documentElement.clientWidth;
  const scrolls = (value) => value === 'auto' || value === 'scroll';
  // Fields scroll their own text; the notification area slides in from the edge.
  const exempt = (e) => e.matches('input, textarea, select, option') || e.closest('[data-sonner-toaster]');
  const label = (e) => {
    const id = e.dataset.testid ? '[data-testid=' + e.dataset.testid + ']' : '';
    const text = (e.innerText || '').trim().replace(/\\s+/g, ' ').slice(0, 40);
    return e.tagName.toLowerCase() + id + (text ? ' "' + text + '"' : '');
  };
  const found = [];
  for (const e of [root, ...root.querySelectorAll('*')]) {
    if (!(e instanceof HTMLElement) || exempt(e) || e.getClientRects().length === 0) continue;
    const style = getComputedStyle(e);
    if (style.visibility === 'hidden') continue;
    const box = e.getBoundingClientRect();
    // Text kept for screen readers only sits in a one-pixel clipped box.
    if (style.position === 'absolute' && box.width <= 1 && box.height <= 1) continue;
    const cutOnPurpose = style.textOverflow === 'ellipsis';
    const wide = e.scrollWidth - e.clientWidth;
    if (wide > 1 && !scrolls(style.overflowX) && !cutOnPurpose)
      found.push({ by: wide, what: label(e) + ': content ' + e.scrollWidth + ' px wide in ' + e.clientWidth });
    const tall = e.scrollHeight - e.clientHeight;
    if (tall > 1 && !scrolls(style.overflowY) && !cutOnPurpose)
      found.push({ by: tall, what: label(e) + ': content ' + e.scrollHeight + ' px high in ' + e.clientHeight });
    // A row whose items neither grow nor keep a gap, filled to its end, has pressed them
    // against each other: a heading runs into the button beside it.
    const row = /flex$/.test(style.display) && style.flexDirection.startsWith('row') && style.flexWrap === 'nowrap' && !(parseFloat(style.columnGap) > 0);
    const items = row ? [...e.children].filter((c) => c.getClientRects().length > 0 && !/absolute|fixed/.test(getComputedStyle(c).position)) : [];
    if (items.length > 1 && items.every((c) => getComputedStyle(c).flexGrow === '0')) {
      const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const used = items.reduce((sum, c) => {
        const cs = getComputedStyle(c);
        return sum + c.getBoundingClientRect().width + parseFloat(cs.marginLeft) + parseFloat(cs.marginRight);
      }, 0);
      if (used >= room - 0.5) found.push({ by: 0, what: label(e) + ': its items fill the row with no room between them (' + items.map(label).join(', ') + ')' });
    }
    const past = Math.max(-box.left, box.right - width);
    if (past > 0.5) found.push({ by: past, what: label(e) + ': from ' + Math.round(box.left) + ' to ' + Math.round(box.right) + ' px in a window ' + width + ' px wide' });
  }
  return found.sort((a, b) => b.by - a.by).map((f) => f.what);`;

// What spills on the shown page, inside the part `selector` names or anywhere.
export async function spills(studio, selector = null) {
  return studio.run(OVERFLOW_SCRIPT, selector);
}
