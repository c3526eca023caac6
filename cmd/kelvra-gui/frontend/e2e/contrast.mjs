// The contrast of every shown text and placeholder against what lies beneath it.
// WCAG relative luminance and contrast, on colours the browser itself resolved.
export async function lowContrast(p) {
  return p.evaluate(() => {
    const ctx = Object.assign(document.createElement('canvas'), { width: 1, height: 1 }).getContext('2d', { willReadFrequently: true });
    const rgba = (css) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = '#000';
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3])).concat(1);
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        const c = rgba(s.backgroundColor);
        if (c[3] > 0) layers.push(s.opacity < 1 ? [c[0], c[1], c[2], c[3]] : c);
        if (c[3] === 1) break;
      }
      let bg = rgba(getComputedStyle(document.body).backgroundColor);
      for (const l of layers.reverse()) bg = over(l, bg);
      return bg;
    };
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const bad = [];
    const checked = { texts: 0, placeholders: 0 };
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || el.closest('[hidden]')) continue;
      if (el.closest('button:disabled, :disabled, [aria-hidden="true"]')) continue; // inactive parts are exempt
      const bg = background(el);
      if (own) {
        checked.texts++;
        const s = getComputedStyle(el);
        const fg = over(rgba(s.color), bg);
        const r = ratio(fg, bg);
        if (r < 4.5) bad.push(`${r.toFixed(2)} "${el.textContent.trim().slice(0, 40)}" (${el.className})`);
      }
      if ((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && el.placeholder) {
        checked.placeholders++;
        const fg = over(rgba(getComputedStyle(el, '::placeholder').color), bg);
        const r = ratio(fg, bg);
        if (r < 4.5) bad.push(`${r.toFixed(2)} placeholder "${el.placeholder.slice(0, 40)}"`);
      }
    }
    return { bad, checked };
  });
}
