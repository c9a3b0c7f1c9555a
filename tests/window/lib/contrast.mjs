// Reading how readable a control is: the WCAG contrast of two colours, the colours a control is
// drawn with according to its computed styles (in the page), and the colours it really shows on a
// screenshot of the window (a PNG read here with zlib alone).
import { inflateSync } from 'node:zlib';

function luminance([r, g, b]) {
  const linear = (c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// A page script (for studio.run) giving, for every element matching arguments[0] that is shown,
// its text colour and its background as seen through its ancestors, as [r, g, b] each. Colours
// go through a canvas so any CSS colour form (oklch, color-mix) comes back as sRGB.
export const DRAWN_COLOURS_SCRIPT = `
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3]));
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let seen = [255, 255, 255];
    for (const layer of layers.reverse()) seen = over(layer, seen);
    return seen.map(Math.round);
  };
  return [...document.querySelectorAll(arguments[0])].filter((el) => el.getClientRects().length > 0 || el.tagName === 'OPTION')
    .map((el) => {
      const style = getComputedStyle(el);
      const rect = el.getBoundingClientRect();
      return {
        what: el.tagName.toLowerCase() + (el.name ? '[name=' + el.name + ']' : '') + (el.tagName === 'OPTION' ? ' ' + el.textContent : ''),
        text: rgba(style.color).slice(0, 3),
        background: el.tagName === 'OPTION' && rgba(style.backgroundColor)[3] === 0 ? background(el.parentElement) : background(el),
        appearance: style.appearance || style.webkitAppearance,
        rect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
      };
    });`;

// The pixels of a PNG (8-bit RGB or RGBA, not interlaced), as { width, height, at(x, y) }.
export function readPng(buffer) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error('unsupported PNG');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += Math.floor((left + up) / 2);
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

// The colours a rectangle of the screenshot shows: its commonest colour (the background) and,
// of the others, the one that stands out most from it (the text).
export function shownColours(png, rect) {
  const counts = new Map();
  for (let y = Math.ceil(rect.y); y < Math.floor(rect.y + rect.height); y++) {
    for (let x = Math.ceil(rect.x); x < Math.floor(rect.x + rect.width); x++) {
      const key = png.at(x, y).join(',');
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const colours = [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([key]) => key.split(',').map(Number));
  const background = colours[0];
  const text = colours.slice(1).reduce((best, c) => (contrast(c, background) > contrast(best, background) ? c : best), background);
  return { background, text };
}
