// The benchmark dialog's state, and the announcements of its changes. It
// lives apart from the page's own state because nothing outside the dialog
// reads it. A module that changes it announces what changed; the views
// listen and draw from it, and the controller listens where a change asks
// the service for more.
import { topics } from "./app/topics.js";

export const profile = {
  options: null, // the options document of the form, read once
  saved: [], // the saved reports the service lists, ids checked
  report: null, // the report shown, as the last refresh read it
  detail: null, // a running report's row read in full: {id, row, status, count, full}
  row: 0, // the configuration row shown
  manualConfig: false, // the row was chosen, so a running benchmark's progress no longer moves it
  pin: null, // the sample whose timeline stays open
  view: "songs", // the plot: "songs", "ar", "memory" or "configs"
  axis: "precision", // what the configurations plot compares
  metric: "first_pcm_seconds", // the figure the configurations plot shows
  stopping: false, // a stop was asked and the report still runs
};

// What is announced, and what the state holds by then:
//   "options" the form's options document was read (options)
//   "saved"   the list of saved reports was read (saved)
//   "report"  a refresh read the report to show (report, detail)
//   "reset"   the choices went back to their start for another report (row,
//             manualConfig, pin, view); nothing is drawn until it arrives
//   "choice"  another plot, pin, axis or metric was chosen (view, pin, axis,
//             metric); detail `{replot: true}` draws the plot anew even when
//             nothing it shows changed
//   "row"     another configuration row was chosen (row, manualConfig, pin,
//             view): drawn at once, and a running report is read again
//   "stopping" a stop was asked or refused (stopping)
export const { listen, announce } = topics();

export function resetChoices() {
  profile.row = 0;
  profile.manualConfig = false;
  profile.pin = null;
  profile.view = "songs";
  announce("reset");
}

// A row chosen by the reader stays until the choices are reset.
export function chooseRow(row) {
  profile.row = row;
  profile.manualConfig = true;
  profile.pin = null;
  announce("row");
}
