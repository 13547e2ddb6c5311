// Whether a page's button labels can be read: the contrast of each shown,
// enabled button's text against what lies behind it. Shared by the studio
// and setup page tests.
import assert from "node:assert/strict";

// The contrast (WCAG's ratio of relative luminances) of every shown, enabled
// button's label against what lies behind it: the button's background laid
// over its ancestors' down to the first opaque one. Colours go through a
// canvas, which reads any CSS colour form (color-mix gives color(srgb …)).
export async function labelContrasts(page, scope = "body") {
  return page.evaluate((selector) => {
    const canvas = Object.assign(document.createElement("canvas"), { width: 1, height: 1 });
    const paint = canvas.getContext("2d", { willReadFrequently: true });
    const rgba = (color) => {
      paint.clearRect(0, 0, 1, 1);
      paint.fillStyle = "#000";
      paint.fillStyle = color;
      paint.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = paint.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top, bottom) => top.slice(0, 3).map((c, i) => c * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const luminance = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const behind = (node) => {
      const layers = [];
      for (let at = node; at; at = at.parentElement) {
        const color = rgba(getComputedStyle(at).backgroundColor);
        if (color[3] > 0) layers.push(color);
        if (color[3] >= 1) break;
      }
      return layers.reduceRight((below, layer) => over(layer, below), [0, 0, 0, 1]);
    };
    const found = [];
    for (const button of document.querySelector(selector).querySelectorAll("button, a.button")) {
      if (button.disabled || !button.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      const box = button.getBoundingClientRect();
      if (box.width < 2 || box.height < 2) continue;
      const ground = behind(button);
      const ink = over(rgba(getComputedStyle(button).color), ground);
      const [light, dark] = [luminance(ink), luminance(ground)].sort((a, b) => b - a);
      const name = button.id || button.getAttribute("aria-label") || button.textContent.trim().slice(0, 40) || button.className;
      found.push({ name, ratio: (light + 0.05) / (dark + 0.05) });
    }
    return found;
  }, scope);
}

// 4.5 is the least contrast the web's accessibility guidelines give body
// text; every label here is body-sized.
export function assertLegible(contrasts, where) {
  assert.ok(contrasts.length > 0, `no buttons in ${where}`);
  const faint = contrasts.filter((entry) => entry.ratio < 4.5).map((entry) => `${entry.name} ${entry.ratio.toFixed(2)}`);
  assert.deepEqual(faint, [], `buttons whose label hardly shows in ${where}`);
}

