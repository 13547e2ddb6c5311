// The Settings dialog's choice of generation model family: the tiles, the
// Orvane 1.5 recipe fields, each family's block and the command lines that
// set a family up outside the desktop. The choice lives in the state
// (`launchPick`, announced as "pick"), where the engine section and the save
// read it too.
import { t } from "../i18n.js";
import { $, setFlag, setText } from "./dom.js";
import { orvDit, orvDitParts, orvSetupCommand, savedLaunch } from "./launch-choices.js";
import { runningModel } from "./models.js";
import { listen, setPick as pick, state, DESKTOP_CLIENT } from "./state.js";

const tiles = () => [...document.querySelectorAll('input[name="generation-model"]')];
const ORV_FIELDS = ["launch-orv-lm", "launch-orv-size", "launch-orv-variant", "launch-orv-vae"];

// The dialog's fields from the launch document, once it is read.
export function showGenerationModel(found) {
  const saved = savedLaunch(found);
  const dit = found?.orv_dit ?? saved.orv_dit ?? "xl-sft";
  const { size, variant } = orvDitParts(dit);
  $("launch-orv-lm").value = found?.orv_lm ?? saved.orv_lm ?? "4B";
  $("launch-orv-vae").value = found?.orv_vae ?? saved.orv_vae ?? "official";
  $("launch-orv-size").value = size;
  $("launch-orv-variant").value = variant;
  const locked = found?.model_source === "cli";
  for (const tile of tiles()) tile.disabled = locked;
  for (const id of ORV_FIELDS) $(id).disabled = locked;
  pick({
    model: found?.model ?? "brevix",
    ...orvRecipe(),
    audiocpp: found?.audiocpp ?? saved.audiocpp ?? null,
    audiocpp_version: found?.audiocpp_version ?? saved.audiocpp_version ?? null,
  });
}

const orvRecipe = () => ({
  orv_lm: $("launch-orv-lm").value,
  orv_dit: orvDit($("launch-orv-size").value, $("launch-orv-variant").value),
  orv_vae: $("launch-orv-vae").value,
});

const GUIDES = { brevix: "models.guide_brevix", yue2: "models.guide_yue2" };

function drawPick() {
  const launch = state.launchPlan;
  const { model } = state.launchPick;
  const engine = model === "audiocpp";
  $("launch-model").value = model;
  for (const tile of tiles()) tile.checked = tile.value === model;
  setFlag($("model-tiles"), "hidden", engine);
  setFlag($("model-picker-label"), "hidden", engine);
  const guide = $("model-guide");
  setFlag(guide, "hidden", !GUIDES[model]);
  if (GUIDES[model]) {
    guide.dataset.i18n = GUIDES[model];
    setText(guide, t(GUIDES[model]));
  }
  setFlag($("launch-orv"), "hidden", model !== "orvane-1.5");
  setFlag($("launch-orv10"), "hidden", model !== "orvane-1.0");
  setFlag($("launch-native"), "hidden", model !== "yue2");
  setFlag($("launch-brevix"), "hidden", model !== "brevix");
  setFlag($("orv10-install"), "hidden", DESKTOP_CLIENT || launch?.orv10_ready === true);
  setFlag($("native-install"), "hidden", DESKTOP_CLIENT || launch?.yue2_ready === true);
  const recipe = state.launchPick;
  setText($("orv-install"), orvSetupCommand(recipe));
  const info = state.lastInfo;
  const runs = runningModel(info) === "orvane-1.5" && ["orv_lm", "orv_dit", "orv_vae"].every((key) => info?.[key] === recipe[key]);
  setFlag($("orv-install"), "hidden", DESKTOP_CLIENT || runs);
}

export function setupModelPicker() {
  for (const tile of tiles()) tile.addEventListener("change", () => tile.checked && pick({ model: tile.value }));
  for (const id of ORV_FIELDS) $(id).addEventListener("change", () => pick(orvRecipe()));
  listen("launch", () => showGenerationModel(state.launchPlan));
  listen("pick", drawPick);
}
