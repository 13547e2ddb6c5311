// How a song is named on the page and in the files saved from it. A song
// document is edited from outside the page (the command line, another
// client), so its title may be any JSON value: only text is shown as a
// title, anything else gets the page's untitled label, the song's short id.
export function songTitle(song, id) {
  return ownTitle(song) || String(id ?? "").slice(0, 8);
}

// The title the song was given: text that is more than spaces, else "".
export function ownTitle(song) {
  const title = song?.title;
  return typeof title === "string" && title.trim() !== "" ? title : "";
}

// A file name from a title: the characters file systems refuse become "_".
export const fileName = (title, extension) => `${String(title).replace(/[\\/:*?"<>|]/g, "_")}.${extension}`;
