// The desktop's English messages and the labels that show them in the page's
// language. A plain script: it defines the globals NATIVE_MESSAGES and
// nativeText before the controller runs.
//
// Each message is written exactly as the desktop (its launcher, its commands
// and the environment setup it relays) produces it; a {name} part stands for
// the variable text in that place, and the label of the key gets the same
// names. A message that matches no entry is shown as the desktop sent it.
/* exported NATIVE_MESSAGES, nativeText */
var NATIVE_MESSAGES = [
  ["Connected to the running service; reusing its models.", "status.reusing"],
  ["Starting the resident service…", "status.starting_service"],
  ["Stopping the running service to apply the new setup…", "status.restarting"],
  ["Using uv: {path}", "status.uv_found"],
  ["Installing uv for Tunewick (shell configuration stays unchanged)…", "status.uv_install"],
  ["Waiting for the other environment setup to finish…", "status.setup_wait"],
  ["Python environment is ready; reusing installed dependencies.", "status.env_reused"],
  ["Existing Python environment verified; restored its ready marker without reinstalling.", "status.env_restored"],
  ["Preparing Python {version} and the inference dependencies…", "status.env_preparing"],
  ["Python environment verified.", "status.env_verified"],
  ["Environment ready. Models will load when the service starts.", "status.env_ready"],
  ["Another program is using {address}, not the Tunewick service", "error.port_taken"],
  ["Could not check the local music service", "error.probe"],
  ["Missing bundled tunewick program. Build the CLI before the desktop client.", "error.no_cli"],
  ["Service start finished but no service is reachable", "error.unreachable"],
  ["No folder at {path}", "error.no_folder"],
  ["Service is not ready", "error.not_ready"],
  ["This action is only available from the bundled setup page", "error.setup_page"],
  ["Could not start the requested program", "error.spawn"],
  ["Command failed ({status}). See the output above; retry after fixing the reported error.", "error.command"],
  ["TUNEWICK_UV must point to uv {version} or newer", "error.uv_version"],
  ["Could not download the official uv installer", "error.uv_download"],
  ["uv installation did not produce a usable executable", "error.uv_install"],
  ["Automatic setup supports Apple silicon and Windows/Linux x64 with NVIDIA GPUs. For another backend, prepare its environment and set TUNEWICK_PYTHON.", "error.platform"],
  ["Automatic setup installs the NVIDIA CUDA environment, but this computer's GPU is an AMD Radeon. On Windows the language model runs on the captured-graph runtime (--lm-backend nanovllm) and the DiT and decoder on PyTorch, both from the ROCm build of PyTorch (torch 2.14.0+rocm10.1.0, CPython 3.14 x64), which the locked Windows resolution does not carry. Prepare that environment, then point TUNEWICK_PYTHON at its interpreter; see the AMD GPU sections of docs/INSTALL.md.", "error.amd_windows"],
  ["Automatic setup installs the NVIDIA CUDA environment, but no GPU was found: {looked}. With an AMD GPU the language model runs on the captured-graph runtime (--lm-backend nanovllm) and the audio models on the ROCm build of PyTorch: set TUNEWICK_PYTHON to the interpreter that has PyTorch, then pass --lm-backend nanovllm. Other devices use the C++ backend from a source checkout.", "error.no_gpu"],
  ["nvidia-smi did not answer and no AMD adapter is among the display adapters", "error.no_gpu.windows"],
  ["nvidia-smi did not answer and no AMD card is in /sys/class/drm", "error.no_gpu.linux"],
  ["Python environment verification failed: {detail}", "error.verify"],

  // Further lines and refusals of the launcher, the setup choices and the
  // environment setup.
  ["The running service cannot load its models; restarting it…", "status.restarting_failed"],
  ["Port {port} on {host} answers, but not as the Tunewick service: another program uses it.", "status.port_foreign"],
  ["The program listening on port {port}: {program}.", "status.port_program"],
  ["The program listening on port {port} could not be named (it may belong to another user).", "status.port_unnamed"],
  ["Stop that program, or give Tunewick another address than {address}.", "status.port_advice"],
  ["Waiting for another service start to finish…", "status.waiting_start"],
  ["Using the running service; models are already loaded.", "status.models_loaded"],
  ["Waiting for model loading and warmup ({seconds} s elapsed)…", "status.warmup"],
  ["The first start compiles the language model for this GPU, which can take 10 to 20 minutes; later starts take one to two minutes.", "status.first_compile"],
  ["Starting Tunewick in the background…", "status.background"],
  ["Preparing Python {version} and the ROCm build of vLLM for the AMD GPU…", "status.env_preparing_rocm"],
  ["Preparing the {name} environment…", "status.addon_preparing"],
  ["The service start ended without an outcome: {detail}", "error.no_outcome"],
  ["tunewick service stop ({status}) — {detail}", "error.stop"],
  ["Choose an audio.cpp model directory first", "error.audiocpp_folder"],
  ["Complete setup for the selected audio.cpp model first", "error.audiocpp_setup"],
  ["Complete setup for the selected music model first", "error.music_setup"],
  ["Complete the SheetSage2 download and setup first", "error.sheet_setup"],
  ["Cannot create a pipe", "error.pipe"],
  ["Could not read the output of the requested program: {detail}", "error.read_output"],
  ["Cannot write {path}", "error.cannot_write"],
  ["Cannot replace {path}", "error.cannot_replace"],
  ["Cannot create {path}", "error.cannot_create"],
  ["Cannot remove {path}", "error.cannot_remove"],
  ["Automatic setup installs the NVIDIA CUDA environment, but this computer's GPU is a Moore Threads card ({card}). Its PyTorch, vLLM and MATE packages come from Moore Threads' own wheel index, which this installer does not use. Prepare that environment with pip, then point TUNEWICK_PYTHON at its interpreter; the steps are in docs/MUSA.md.", "error.musa"],
  ["No C compiler was found. The language model's kernels are built with Triton, which compiles a small C program with gcc or clang the first time it runs. {hint}", "error.no_compiler"],
  ["{compiler} could not be started ({detail}). The language model's kernels are built with Triton, which needs a C compiler. {hint}", "error.compiler_start"],
  ["{compiler} cannot compile a C program here: {detail}. The language model's kernels are built with Triton, which needs a C compiler and the C library headers. {hint}", "error.compiler_broken"],
  ["Install one, then run setup again: `sudo apt install gcc` on Ubuntu and Debian, `sudo dnf install gcc` on Fedora, `sudo pacman -S gcc` on Arch.", "error.compiler_hint"],
  ["Installing the ROCm environment failed. Run setup again to retry, or prepare the environment by hand as the AMD GPU section of docs/INSTALL.md shows and point TUNEWICK_PYTHON at its interpreter; the program then uses it and skips setup", "error.rocm"],
  ["Missing {extras} dependencies in {path}. Install the matching extras in your environment or use the managed runtime.", "error.missing_dependencies"],
  ["no checksum of the uv {version} installer is built into this program, so it is not run; install uv {minimum} or newer, or set TUNEWICK_UV to one", "error.uv_no_checksum"],
  ["{address} answered HTTP {status}", "error.http_answer"],
  ["timed out", "error.timed_out"],
  ["The downloaded uv installer does not match its pinned SHA-256 checksum (expected {expected}, got {got}); it was deleted without being run", "error.uv_checksum"],
];

var nativeText = (function () {
  var PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;
  // Characters that would change a pattern's meaning; every other one
  // matches itself.
  var SPECIAL = /[.*+?^$()|[\]\\]/g;

  // Each message once as an anchored pattern: a part is one or more
  // characters, line breaks included, taken as few as the rest allows.
  var compiled = NATIVE_MESSAGES.map(function (pair) {
    var names = [];
    var source = "";
    var at = 0;
    pair[0].replace(PLACEHOLDER, function (whole, name, offset) {
      source += pair[0].slice(at, offset).replace(SPECIAL, "\\$&") + "([\\s\\S]+?)";
      names.push(name);
      at = offset + whole.length;
      return whole;
    });
    source += pair[0].slice(at).replace(SPECIAL, "\\$&");
    return { message: pair[0], key: pair[1], names: names, pattern: new RegExp("^" + source + "$") };
  });

  // The message in the page's language when the desktop produced it (with
  // `t(key, values)` giving the label); any other text as it is.
  function nativeText(message, t) {
    var text = String(message);
    for (var i = 0; i < compiled.length; i++) {
      var found = compiled[i].pattern.exec(text);
      if (!found) continue;
      var values = {};
      for (var j = 0; j < compiled[i].names.length; j++) {
        values[compiled[i].names[j]] = nativeText(found[j + 1], t);
      }
      return t(compiled[i].key, values);
    }
    // A known message that wraps a cause: "<message>: <cause>". Only an exact
    // head counts, so a message with parts never serves as one.
    var colon = text.indexOf(": ", 1);
    if (colon > 0) {
      var head = text.slice(0, colon);
      for (var k = 0; k < compiled.length; k++) {
        if (compiled[k].names.length || compiled[k].message !== head) continue;
        return t("error.cause", { message: t(compiled[k].key, {}), cause: nativeText(text.slice(colon + 2), t) });
      }
    }
    return text;
  }

  return nativeText;
})();
