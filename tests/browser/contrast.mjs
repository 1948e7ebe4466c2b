// Contrast of what a page shows, measured from the rendered styles: every visible text against
// its background, and every control's border (or fill) against what surrounds it.
export async function contrastFigures(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c || "");
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a), a: 1 });
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
    };
    const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
    const background = (el) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.unshift(e);
      let color = { r: 255, g: 255, b: 255, a: 1 };
      for (const e of chain) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0) color = over(c, color);
      }
      return color;
    };
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden" && !el.closest(".sr-only");
    const what = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + (el.className ? "." + String(el.className).split(" ")[0] : "") +
      " \"" + (el.textContent || el.placeholder || "").trim().slice(0, 30) + "\"";
    const texts = [];
    for (const el of document.querySelectorAll("body *")) {
      if (!visible(el) || ["SCRIPT", "STYLE"].includes(el.tagName)) continue;
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      const bg = background(el);
      if (own) texts.push({ what: what(el), ratio: ratio(over(parse(getComputedStyle(el).color), bg), bg) });
      if ((el.tagName === "INPUT" || el.tagName === "TEXTAREA") && !el.value && el.placeholder) {
        texts.push({ what: what(el) + " placeholder", ratio: ratio(over(parse(getComputedStyle(el, "::placeholder").color), bg), bg) });
      }
    }
    const controls = [];
    for (const el of document.querySelectorAll("input, textarea, select, button, .gauge")) {
      if (!visible(el) || el.disabled) continue;
      const around = background(el.parentElement);
      const style = getComputedStyle(el);
      const border = parseFloat(style.borderTopWidth) > 0 ? ratio(over(parse(style.borderTopColor), around), around) : 1;
      controls.push({ what: what(el), ratio: Math.max(border, ratio(background(el), around)) });
    }
    return { texts, controls };
  });
}
