// What a reader of a page sees, measured inside the page: words a box is
// too narrow for, menus that cut their choice, boxes outside the window,
// text clipped by its box, and the order in which glyphs stand on the
// screen. Installed before the page loads (`installProbes(page)`), then used
// as `window.probe.*` from page.evaluate.
export async function installProbes(page) {
  await page.addInitScript(() => {
    const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u;
    const canvas = document.createElement("canvas");
    const pen = canvas.getContext("2d");
    const widthIn = (font, text) => {
      pen.font = font;
      return pen.measureText(text).width;
    };
    const shown = (node) => node.checkVisibility({ visibilityProperty: true, opacityProperty: true });
    const block = (node) => {
      for (let at = node; at; at = at.parentElement) if (!getComputedStyle(at).display.startsWith("inline") || at.tagName === "BUTTON") return at;
      return node;
    };
    const contentWidth = (node) => {
      const style = getComputedStyle(node);
      const edges = ["paddingLeft", "paddingRight", "borderLeftWidth", "borderRightWidth"].reduce((sum, key) => sum + parseFloat(style[key]), 0);
      return node.getBoundingClientRect().width - edges;
    };
    // The units a line may not break inside: words of letters, and in
    // Chinese and Japanese, where any glyph may end a line, two glyphs.
    const words = (text) =>
      (text.match(/[\p{L}\p{M}]+/gu) ?? []).flatMap((word) => (CJK.test(word) ? word.match(/.{1,2}/gu) : word.length <= 24 ? [word] : []));

    // The text of `root` as glyphs: each character with its box on screen.
    function glyphs(root) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      const found = [];
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let i = 0; i < node.data.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          found.push({ char: node.data[i], box: range.getBoundingClientRect() });
        }
      }
      return found;
    }
    // The glyphs of the first `text` in `root`, blanks and invisible marks left out.
    function glyphsOf(root, text) {
      const all = glyphs(root);
      const at = all.map((glyph) => glyph.char).join("").indexOf(text);
      if (at < 0) return null;
      return all.slice(at, at + text.length).filter((glyph) => /\S/u.test(glyph.char) && glyph.box.width > 0);
    }
    const sameLine = (a, b) => Math.abs(a.box.top + a.box.height / 2 - (b.box.top + b.box.height / 2)) < Math.min(a.box.height, b.box.height) / 2;

    window.probe = {
      // Words in `scope` that their box cannot hold on one line: each text
      // node's widest word against the width of the block it stands in.
      squeezed(scope) {
        const root = typeof scope === "string" ? document.querySelector(scope) : scope;
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        const found = [];
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const parent = node.parentElement;
          if (!node.data.trim() || !shown(parent) || parent.closest("select, option, code, pre, svg")) continue;
          const box = block(parent);
          const room = contentWidth(box);
          const font = getComputedStyle(parent).font;
          for (const word of words(node.data)) {
            const wanted = widthIn(font, word);
            if (wanted > room + 1) found.push({ word, wanted: Math.round(wanted), room: Math.round(room), in: box.id || box.className || box.tagName });
          }
        }
        return found;
      },
      // How a dialog sits in the window: its box, whether its content runs
      // sideways, and the share of its height that its sticky head and foot take.
      dialog(id) {
        const dialog = document.getElementById(id);
        const box = dialog.getBoundingClientRect();
        const sticky = [...dialog.querySelectorAll("*")].filter((node) => shown(node) && getComputedStyle(node).position === "sticky");
        const stuck = sticky.reduce((sum, node) => sum + node.getBoundingClientRect().height, 0);
        return {
          open: dialog.open,
          left: box.left,
          right: box.right,
          window: innerWidth,
          sideways: dialog.scrollWidth > dialog.clientWidth + 1,
          page: document.scrollingElement.scrollWidth > innerWidth + 1,
          stuckShare: stuck / dialog.clientHeight,
        };
      },
      // Menus in `scope` whose choice does not fit them: the chosen entry's
      // text in the menu's font, beside the room its lines give it. The
      // menus named in `everyEntry` are tried with each entry chosen in turn
      // (without a change event) and put back.
      cutMenus(scope, everyEntry = []) {
        const root = typeof scope === "string" ? document.querySelector(scope) : scope;
        const found = [];
        for (const menu of root.querySelectorAll("select")) {
          if (!shown(menu) || menu.closest("dialog:not([open])") || !menu.options.length) continue;
          const chosen = menu.selectedIndex;
          const entries = everyEntry.includes(menu.id) ? [...Array(menu.options.length).keys()] : [Math.max(chosen, 0)];
          for (const index of entries) {
            menu.selectedIndex = index;
            const style = getComputedStyle(menu);
            // A native arrow takes about 20 px beside the padding; a drawn one sits in the padding.
            const arrow = style.appearance === "none" ? 0 : 20;
            const room = menu.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - arrow;
            const lineHeight = parseFloat(style.lineHeight) || 1.45 * parseFloat(style.fontSize);
            const lines = Math.max(1, Math.floor((menu.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) + 1) / lineHeight));
            const entry = menu.options[index].textContent.trim();
            const wanted = widthIn(style.font, entry);
            if (wanted > room * lines + 1) found.push({ menu: menu.id || menu.getAttribute("aria-label"), entry, wanted: Math.round(wanted), room: Math.round(room), lines });
          }
          menu.selectedIndex = chosen;
        }
        return found;
      },
      // Elements in `scope` whose text runs past a box that clips it without
      // an ellipsis (cut mid-glyph), or that stand outside `scope`'s box.
      clipped(scope) {
        const root = document.querySelector(scope);
        const outer = root.getBoundingClientRect();
        const found = [];
        for (const node of [root, ...root.querySelectorAll("*")]) {
          if (!shown(node) || node.closest("select")) continue;
          const style = getComputedStyle(node);
          const box = node.getBoundingClientRect();
          if (box.width === 0) continue;
          const clips = style.overflowX !== "visible";
          const ellipsis = style.textOverflow === "ellipsis" && !style.display.includes("flex") && !style.display.includes("grid");
          if (clips && !ellipsis && node.scrollWidth > node.clientWidth + 1) found.push({ node: node.id || node.className || node.tagName, scroll: node.scrollWidth, client: node.clientWidth });
          if (box.left < outer.left - 1 || box.right > outer.right + 1) found.push({ node: node.id || node.className || node.tagName, outside: [Math.round(box.left), Math.round(box.right)] });
        }
        return found;
      },
      // Whether `text` inside `root` stands on screen left to right, glyph by
      // glyph on each line (null when the text is not there).
      leftToRight(root, text) {
        const node = typeof root === "string" ? document.querySelector(root) : root;
        const found = glyphsOf(node, text);
        if (!found) return null;
        return found.every((glyph, i) => i === 0 || !sameLine(found[i - 1], glyph) || glyph.box.left >= found[i - 1].box.left - 0.5);
      },
      // Whether the parts of a line stand one after the other in `direction`,
      // each part whole: no part's glyphs stray among another's.
      inOrder(root, parts, direction) {
        const node = typeof root === "string" ? document.querySelector(root) : root;
        const spans = [];
        for (const part of parts) {
          const found = glyphsOf(node, part);
          if (!found || !found.length) return { missing: part };
          spans.push({ part, left: Math.min(...found.map((g) => g.box.left)), right: Math.max(...found.map((g) => g.box.right)), top: found[0].box.top });
        }
        for (let i = 1; i < spans.length; i++) {
          const [before, after] = [spans[i - 1], spans[i]];
          if (Math.abs(before.top - after.top) > 4) continue;
          const ok = direction === "rtl" ? after.right <= before.left + 0.5 : after.left >= before.right - 0.5;
          if (!ok) return { misplaced: [before.part, after.part], spans };
        }
        return { ok: true };
      },
      // Whether all of `text` in `root` can be seen: inside the boxes of every
      // ancestor that clips up to `root`.
      whole(root, text) {
        const node = typeof root === "string" ? document.querySelector(root) : root;
        const found = glyphsOf(node, text);
        if (!found) return false;
        for (let at = node; at && at !== document.body; at = at.parentElement) {
          if (getComputedStyle(at).overflowX === "visible") continue;
          const box = at.getBoundingClientRect();
          if (found.some((glyph) => glyph.box.left < box.left - 0.5 || glyph.box.right > box.right + 0.5)) return false;
        }
        return true;
      },
    };
  });
}
