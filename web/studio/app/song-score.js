// The one score view of the page, made at start-up on the score panel.
import { Score } from "../score.js";
import { $ } from "./dom.js";

export let score = { clear() {}, update() {} };

export function createScore() {
  let worker = null;
  try {
    worker = new Worker("/score-worker.js");
  } catch {
    // Without workers the score shows as text only.
  }
  score = new Score($("roll"), $("score-source"), worker);
}
