// The launch settings as the Settings dialog fills and saves them: the
// fills of its fields from the hardware plan or the saved choices, and the
// launch object a save writes. Saving replaces the whole launch object, so
// what the dialog has no control for is carried over from the saved one.
// Pure functions of the launch document and of what the fields hold.

export const LAUNCH_SWITCHES = ["low_vram", "split_vocab", "decoder_half"];
export const MIB = 1048576;

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const positive = (value) => typeof value === "number" && Number.isFinite(value) && value > 0;

export const savedLaunch = (launch) => (isObject(launch?.saved) ? launch.saved : {});
export const onMlx = (launch) => launch?.recommended?.runtime === "mlx";

// The KV cache in MiB as the field shows it.
export const kvMib = (bytes) => (positive(bytes) ? Math.round(bytes / MIB) : null);

// The fill of the recommendation: its staged flag and switches, the audio
// cap it names, and no precision, share or KV value of its own (the fields
// show those as the automatic choice).
export function recommendedFill(recommended) {
  const plan = isObject(recommended) ? recommended : {};
  const fill = { precision: "", staged: plan.staged === true, audio_vram_gib: plan.audio_vram_gib ?? null, gpu_memory_utilization: null, kv_cache_mib: null };
  for (const name of LAUNCH_SWITCHES) fill[name] = plan[name] === true;
  return fill;
}

// The recommendation overlaid by the saved choices; precision, share and KV
// come from the saved choices alone.
export function savedChoices(launch) {
  const saved = savedLaunch(launch);
  const fill = recommendedFill(launch?.recommended);
  if (typeof saved.staged === "boolean") fill.staged = saved.staged;
  for (const name of LAUNCH_SWITCHES) if (typeof saved[name] === "boolean") fill[name] = saved[name];
  if (saved.audio_vram_gib != null) fill.audio_vram_gib = saved.audio_vram_gib;
  fill.precision = typeof saved.precision === "string" ? saved.precision : "";
  fill.gpu_memory_utilization = positive(saved.gpu_memory_utilization) ? saved.gpu_memory_utilization : null;
  fill.kv_cache_mib = kvMib(saved.kv_cache_memory_bytes);
  return fill;
}

// The launch object to save, or undefined when the launch document was not
// read. `form` is what the dialog holds:
//   {depth (null while the select is locked), pick {model, orv_lm, orv_dit,
//    orv_vae, audiocpp, audiocpp_version}, mode, precision, staged,
//    low_vram, split_vocab, decoder_half, audio_vram_gib,
//    gpu_memory_utilization, kv_cache_mib}
export function launchChoices(launch, form) {
  if (!launch) return undefined;
  const saved = savedLaunch(launch);
  const loop_depth = form.depth ?? saved.loop_depth ?? launch.loop_depth ?? 2;
  const model = form.pick?.model ?? "brevix";
  if (model === "audiocpp") {
    return { mode: "auto", ...saved, loop_depth, model, audiocpp: form.pick.audiocpp || null, audiocpp_version: form.pick.audiocpp_version || null };
  }
  if (model === "yue2" || model === "orvane-1.0") return { mode: "auto", ...saved, loop_depth, model };
  if (model === "orvane-1.5") {
    const { orv_lm, orv_dit, orv_vae } = form.pick;
    return { mode: "auto", ...saved, loop_depth, model, orv_lm, orv_dit, orv_vae };
  }
  if (!isObject(launch.recommended)) return { ...saved, mode: launch.mode, loop_depth, model };
  if (form.mode !== "manual") return { mode: form.mode === "off" ? "off" : "auto", loop_depth, model };
  const choices = { mode: "manual", loop_depth, model, staged: form.staged === true };
  for (const name of ["with_drafter", "compile_audio"]) if (typeof saved[name] === "boolean") choices[name] = saved[name];
  if (onMlx(launch)) return choices;
  if (form.precision) choices.precision = form.precision;
  for (const name of LAUNCH_SWITCHES) choices[name] = form[name] === true;
  if (form.low_vram === true && positive(form.audio_vram_gib)) choices.audio_vram_gib = form.audio_vram_gib;
  if (positive(form.gpu_memory_utilization)) choices.gpu_memory_utilization = form.gpu_memory_utilization;
  if (positive(form.kv_cache_mib)) choices.kv_cache_memory_bytes = Math.round(form.kv_cache_mib * MIB);
  return choices;
}

// Adapters change only in the LoRA dialog; the service keeps the active one
// for the same model and clears it when the model changes.
export function withoutAdapter(launch) {
  if (!launch) return launch;
  const { lora, lora_scale, ...rest } = launch;
  return rest;
}

// The 1.5 recipe of the dialog's size and variant choices.
export const orvDit = (size, variant) => `${size === "4B" ? "xl-" : ""}${variant === "turbo" ? "turbo" : "sft"}`;

// The size and variant of a 1.5 DiT name.
export const orvDitParts = (dit) => ({ size: String(dit).startsWith("xl-") ? "4B" : "2B", variant: String(dit).endsWith("turbo") ? "turbo" : "sft" });

export function orvSetupCommand({ orv_lm, orv_dit, orv_vae }) {
  const command = `tunewick setup --model orvane-1.5 --orv-lm ${orv_lm} --orv-dit ${orv_dit}`;
  return orv_vae === "velkvae" ? `${command} --orv-vae velkvae` : command;
}

// The desktop's setup page for the models of a pick.
export function desktopSetupAddress(pick) {
  const model = pick?.model ?? "brevix";
  if (model === "audiocpp") return "/__desktop/setup";
  if (model === "orvane-1.5") {
    const query = new URLSearchParams({ orv_lm: pick.orv_lm, orv_dit: pick.orv_dit, orv_vae: pick.orv_vae });
    return `/__desktop/setup?${query}`;
  }
  const add = { "orvane-1.0": "orv10", yue2: "yue2" }[model] ?? "brevix";
  return `/__desktop/setup?add=${add}`;
}
