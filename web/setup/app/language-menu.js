// The header's language menu: the interface languages, each named in its
// own language. A pick is also the desktop's: its menus and dialogs follow.

import { call } from "./bridge.js";
import { byId, element } from "./dom.js";
import { language, languages, setLanguage, t } from "./texts.js";

export function fillLanguageMenu() {
  const menu = byId("language");
  menu.replaceChildren(...languages().map((code) => {
    const option = element("option", "", globalThis.LANGUAGE_NAMES[code]);
    option.value = code;
    option.lang = code;
    return option;
  }));
  menu.value = language();
  menu.setAttribute("aria-label", t("language"));
}

export function wireLanguageMenu() {
  byId("language").addEventListener("change", (event) => {
    const code = event.target.value;
    setLanguage(code);
    // The desktop's own texts follow; a refusal there changes nothing here.
    call("set_language", { language: code }).catch(() => {});
  });
}
