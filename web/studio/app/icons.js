// The page's icons: small SVG paths drawn into icon buttons. An icon is
// replaced only when it changes (replacing it between press and release
// would swallow the click).
const PATHS = {
  play: "M8 5v14l11-7z",
  pause: "M6 5h4v14H6zM14 5h4v14h-4z",
  previous: "M6 6h2v12H6zM9.5 12 18 18V6z",
  next: "M16 6h2v12h-2zM6 18l8.5-6L6 6z",
  stop: "M6 6h12v12H6z",
  replay: "M12 5V1L7 6l5 5V7a6 6 0 1 1-6 6H4a8 8 0 1 0 8-8z",
  back: "M11 18V6l-8.5 6zM20 18V6l-8.5 6z",
  "volume-high": "M3 9v6h4l5 5V4L7 9H3zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4zM14 3.2v2.1a7 7 0 0 1 0 13.4v2.1a9 9 0 0 0 0-17.6z",
  "volume-low": "M3 9v6h4l5 5V4L7 9H3zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4z",
  "volume-off": "M3 9v6h4l5 5V4L7 9H3zm13.6 3 2.7-2.7-1.4-1.4-2.7 2.7-2.7-2.7-1.4 1.4 2.7 2.7-2.7 2.7 1.4 1.4 2.7-2.7 2.7 2.7 1.4-1.4z",
  settings:
    "M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zM21 13.5v-3l-2.4-.6a7 7 0 0 0-.7-1.6l1.3-2.1-2.1-2.1-2.1 1.3a7 7 0 0 0-1.6-.7L13 2.5h-3l-.6 2.4a7 7 0 0 0-1.6.7L5.7 4.3 3.6 6.4l1.3 2.1a7 7 0 0 0-.7 1.6L2 10.5v3l2.4.6c.2.6.4 1.1.7 1.6l-1.3 2.1 2.1 2.1 2.1-1.3c.5.3 1 .5 1.6.7l.6 2.4h3l.6-2.4c.6-.2 1.1-.4 1.6-.7l2.1 1.3 2.1-2.1-1.3-2.1c.3-.5.5-1 .7-1.6z",
  benchmark: "M9 1h6v2H9zM12 5a8 8 0 1 0 0 16 8 8 0 0 0 0-16zm1 8.4V8h-2v6.6l4.3 2.5 1-1.7z",
  precision: "M4 18h3V11H4zm6.5 0h3V6h-3zM17 18h3V3h-3z",
  loop: "M12 4a8 8 0 0 0-7.4 5H2l3.5 4L9 9H6.8A6 6 0 1 1 6 12H4a8 8 0 1 0 8-8z",
  window: "M3 5h18v14H3zm2 2v10h5V7zm7 0v10h7V7z",
};

const SVG = "http://www.w3.org/2000/svg";

export function setIcon(button, name) {
  if (!button || button.dataset.icon === name && button.firstElementChild) return;
  button.dataset.icon = name;
  button.replaceChildren(icon(name));
}

// A drawing of its own, for an icon beside a text.
export function icon(name) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", PATHS[name]);
  path.setAttribute("fill-rule", "evenodd");
  svg.append(path);
  return svg;
}

export function paintIcons(root = document) {
  for (const button of root.querySelectorAll("[data-icon]")) {
    const name = button.dataset.icon;
    delete button.dataset.icon;
    setIcon(button, name);
  }
}
