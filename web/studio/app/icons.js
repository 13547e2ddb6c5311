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
  like: "M3 10h4v10H3zM9 20h8.5l3-8.5V9.5h-6.5l1.2-5.2L13.6 3 9 9.5z",
  dislike: "M3 4h4v10H3zM9 4h8.5l3 8.5v2h-6.5l1.2 5.2-1.6 1.3L9 14.5z",
  delete: "M9 3h6l1 2h4v2H4V5h4zM6 8h12l-1 13H7z",
  upload: "M11 16V7.8L7.7 11 6.3 9.6 12 4l5.7 5.6-1.4 1.4L13 7.8V16zM5 18h14v2H5z",
  list: "M4 5h16v2H4zM4 11h16v2H4zM4 17h16v2H4z",
  grid: "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
  image: "M4 5h16v14H4zm2 2v8l4-4 3 3 2-2 3 3V7zm9 1.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3z",
  fullscreen: "M4 4h6v2H6v4H4zM14 4h6v6h-2V6h-4zM4 14h2v4h4v2H4zM18 14h2v6h-6v-2h4z",
  more: "M4.5 10.5h3v3h-3zM10.5 10.5h3v3h-3zM16.5 10.5h3v3h-3z",
  bookmark: "M6 3h12v18l-6-4-6 4z",
  dice: "M5 4h14a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1zm3 2.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm8 0a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm-4 4a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm-4 4a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zm8 0a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3z",
  shelf: "M4 4h4v16H4zM10 4h4v16h-4zM15.5 5.2l3.8-1 3.5 14.6-3.8 1z",
  close: "M6.4 5 12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z",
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
