// The benchmark dialog: opened by its button and by the "#profile" address
// fragments. It shows the benchmark options the service offers.
export function setupProfile(api, updateModels) {
  const dialog = document.getElementById("profile-dialog");
  const options = document.getElementById("profile-options");
  const open = async () => {
    if (!dialog.open) dialog.showModal();
    options.textContent = "";
    try {
      options.textContent = JSON.stringify(await (await api("/api/profile/options")).json(), null, 2);
    } catch (failure) {
      options.textContent = failure.message;
    }
  };
  document.getElementById("profile-open").addEventListener("click", open);
  const fromAddress = () => {
    if (/^#profile(\/|$)/.test(location.hash)) open();
  };
  addEventListener("hashchange", fromAddress);
  fromAddress();
  dialog.addEventListener("close", () => {
    if (location.hash.startsWith("#profile")) history.replaceState(history.state, "", location.pathname + location.search);
    updateModels().catch(() => {});
  });
}
