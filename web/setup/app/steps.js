// The wizard's steps and which page shows: the step rail, the four pages
// and the buttons that move between them.

import { byId } from "./dom.js";
import { state } from "./state.js";

const STEPS = ["computer", "configuration", "models", "launch"];

// Shows the page of `step`, marks the rail and remembers the furthest step.
export function go(step) {
  const index = STEPS.indexOf(step);
  state.reached = Math.max(state.reached, index);
  for (const name of STEPS) byId(`page-${name}`).hidden = name !== step;
  for (const item of byId("steps").querySelectorAll("li[data-step]")) {
    const at = STEPS.indexOf(item.dataset.step);
    item.classList.toggle("current", at === index);
    item.classList.toggle("done", at < index);
    if (at === index) item.setAttribute("aria-current", "step");
    else item.removeAttribute("aria-current");
    const button = item.querySelector("button");
    button.disabled = step === "launch" || at > state.reached || item.dataset.step === "launch";
  }
  byId("main").scrollTop = 0;
  // On a narrow window the rail scrolls sideways: the current step shows.
  const current = byId("steps").querySelector("li.current");
  const rail = byId("steps");
  if (current && rail.scrollWidth > rail.clientWidth) current.scrollIntoView({ block: "nearest", inline: "nearest" });
}

// Rail buttons, Back and Continue go to the step they name.
export function wireSteps() {
  document.addEventListener("click", (event) => {
    const button = event.target.closest("[data-go]");
    if (button && !button.disabled) go(button.dataset.go);
  });
}
