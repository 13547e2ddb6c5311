// Licence links of the models and the audio engine, for the studio page and
// the desktop's setup page. A plain script; the addresses are fixed here and
// never taken from a recipe.
(function () {
  var HUB = "https://huggingface.co/tunewick";
  var PAGES = {
    brevix: { label: "Brevix", href: HUB + "/brevix/blob/main/LICENSE" },
    yue2: { label: "YuE2", href: HUB + "/yue2" },
    "orvane-1.5": { label: "Orvane 1.5", href: HUB + "/orvane-1.5" },
    "orvane-1.0": { label: "Orvane 1.0", href: HUB + "/orvane-1.0" },
  };
  var CATALOGUE = HUB + "/audio-models";
  var ENGINE_LICENCE = HUB + "/audio.cpp/blob/main/LICENSE";
  var ESPEAK_LICENCE = "https://github.com/espeak-ng/espeak-ng/blob/master/COPYING";

  function link(label, href) {
    var a = document.createElement("a");
    a.textContent = label;
    a.href = href;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    return a;
  }

  function audio(cards) {
    var links = [link("audio.cpp · Apache-2.0", ENGINE_LICENCE)];
    var seen = {};
    (cards || []).forEach(function (card) {
      var family = card && card.family;
      if (!family || seen[family]) return;
      seen[family] = true;
      var anchor = /^[a-z0-9_]+$/.test(family) ? "#" + family : "";
      links.push(link(card.title || family || "GGUF", CATALOGUE + anchor));
      if (family === "kokoro_tts") links.push(link("eSpeak NG", ESPEAK_LICENCE));
    });
    return links;
  }

  function running(info, title) {
    info = info || {};
    if (info.model === "audiocpp") return audio([{ family: info.family, title: title }]);
    var page = PAGES[info.model || "brevix"] || { label: info.model, href: CATALOGUE };
    // The link is named as the page names the running model (its label).
    var links = [link(title || page.label, page.href)];
    if (info.model === "yue2") links.push(link("VAE", HUB + "/yue2-vae"));
    if (info.orv_vae === "velkvae") links.push(link("VelkVAE", HUB + "/velkvae"));
    return links;
  }

  window.modelLicenses = { running: running, audio: audio };
})();
