// The Settings dialog's audio engine section: the engine (the built-in
// models or audio.cpp), the audio.cpp build and the recipe it runs, from the
// service's inventory, read again each time the dialog opens. A refresh of
// the inventory never changes the engine, and a newly installed build is
// never chosen by itself.
import { t } from "../i18n.js";
import { $, element, error, setFlag } from "./dom.js";
import { buildRecipes } from "./models.js";
import { savedLaunch } from "./launch-choices.js";
import { api } from "./service.js";
import { listen, setPick as pick, state } from "./state.js";

const KINDS = ["music", "tts", "sfx"];
let inventory = { versions: [], models: {}, supported: {} };

const option = (value, text) => Object.assign(element("option", null, text), { value });

function listBuilds(launch) {
  const select = $("audio-build");
  const versions = Array.isArray(inventory.versions) ? inventory.versions : [];
  const current = select.value;
  select.replaceChildren(
    ...versions.map((id) => option(id, id === inventory.recommended ? `${id} · ${t("settings.runtime.mode.auto")}` : id)),
  );
  const wanted = [versions.includes("external") ? "external" : null, current, launch?.audiocpp_version, savedLaunch(launch).audiocpp_version, inventory.recommended];
  select.value = wanted.find((id) => id && versions.includes(id)) ?? "";
}

function listRecipes(launch) {
  const select = $("audio-recipe");
  const current = select.value;
  const build = $("audio-build").value;
  const ids = build ? buildRecipes(inventory, build) : [];
  const kinds = inventory.models ?? {};
  select.replaceChildren(
    ...KINDS.map((kind) => {
      const group = element("optgroup");
      group.label = t(`task.${kind}`);
      group.append(...ids.filter((id) => (KINDS.includes(kinds[id]) ? kinds[id] : "music") === kind).map((id) => option(id, id)));
      return group;
    }).filter((group) => group.childElementCount > 0),
  );
  const wanted = [current, launch?.audiocpp, savedLaunch(launch).audiocpp];
  select.value = wanted.find((id) => id && ids.includes(id)) ?? "";
}

function drawEngine() {
  const engine = state.launchPick.model === "audiocpp";
  $("audio-backend").value = engine ? "audiocpp" : "auto";
  const recipes = $("audio-recipe").options.length > 0;
  const builds = $("audio-build").options.length > 0;
  setFlag($("audio-missing"), "hidden", !engine || (recipes && builds));
  setFlag($("audio-guide"), "hidden", !engine);
  setFlag($("audio-recipe-row"), "hidden", !engine || !recipes);
  setFlag($("audio-builds"), "hidden", !engine || !builds);
}

function pickRecipe() {
  if (state.launchPick.model !== "audiocpp") return;
  pick({ audiocpp: $("audio-recipe").value || null, audiocpp_version: $("audio-build").value || null });
}

export async function showAudioEngines(launch) {
  const locked = launch?.model_source === "cli";
  for (const id of ["audio-backend", "audio-build", "audio-recipe"]) $(id).disabled = locked;
  try {
    const found = await (await api("/api/models/installed")).json();
    const audiocpp = found?.audiocpp && typeof found.audiocpp === "object" ? found.audiocpp : {};
    inventory = { versions: [], models: {}, supported: {}, ...audiocpp };
  } catch (failure) {
    error(failure.message);
  }
  listBuilds(launch);
  listRecipes(launch);
  drawEngine();
  pickRecipe();
}

export function setupEngines() {
  $("audio-backend").addEventListener("change", () => {
    if ($("audio-backend").value === "audiocpp") {
      pick({ model: "audiocpp", audiocpp: $("audio-recipe").value || null, audiocpp_version: $("audio-build").value || null });
    } else if (state.launchPick.model === "audiocpp") {
      pick({ model: "brevix" });
    }
  });
  $("audio-build").addEventListener("change", () => {
    listRecipes(state.launchPlan);
    drawEngine();
    pickRecipe();
  });
  $("audio-recipe").addEventListener("change", pickRecipe);
  listen("pick", drawEngine);
  listen("settings-open", () => {
    if (state.launchPlan) showAudioEngines(state.launchPlan);
  });
  listen("launch", () => {
    if ($("settings-dialog").open) showAudioEngines(state.launchPlan);
  });
}
