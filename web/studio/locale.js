// Interface language names and the rule that picks one from the listener's
// preferences. A plain script (not a module) so that both the studio page and
// the desktop's setup page can load it before their modules run.
/* exported LANGUAGE_NAMES, preferredLanguage */
var LANGUAGE_NAMES = {
  en: "English",
  zh: "简体中文",
  ja: "日本語",
  ko: "한국어",
  es: "Español",
  fr: "Français",
  "pt-BR": "Português (Brasil)",
  ru: "Русский",
  ar: "العربية",
  hi: "हिन्दी",
};

// The first candidate whose base language ("pt" of "pt-PT") matches the base
// of an interface code wins: the stored choice, then the browser's ranked
// languages, then its main language. No match gives English.
function preferredLanguage(codes, storageKey) {
  var candidates = [];
  try {
    candidates.push(window.localStorage.getItem(storageKey));
  } catch (e) {
    // Storage may be blocked; the browser's languages still count.
  }
  var nav = typeof navigator === "undefined" ? {} : navigator;
  (nav.languages || []).forEach(function (code) { candidates.push(code); });
  candidates.push(nav.language);
  var base = function (code) { return code.split("-")[0].toLowerCase(); };
  for (var i = 0; i < candidates.length; i++) {
    if (typeof candidates[i] !== "string" || !candidates[i]) continue;
    var wanted = base(candidates[i]);
    for (var j = 0; j < codes.length; j++) {
      if (base(codes[j]) === wanted) return codes[j];
    }
  }
  return "en";
}
