// The routes of a song's audio: the PCM ranges the page plays while the
// song is made and after, and the downloads in WAV, MP3 and FLAC.
//
// A finished song's ranges come from its kept listening mix once it is
// made; until then, and for ranges that need the worker's bridging, the
// worker computes each range into a memory file that the reply streams.
#pragma once

#include <optional>

#include "shared/error.hpp"
#include "tunewick/daemon/reply.hpp"
#include "tunewick/daemon/request.hpp"

namespace tunewick::daemon::api {

// GET .../pcm?start=&end=&mix=: frames [start, end) of the committed ones,
// at most 32 seconds of them, as raw float frames; `mix` is "preview" (the
// default while the song runs) or "track", the listening mix of a finished
// song (its default).
Result<Reply> pcm(const RouteInput& in);
// The same without the worker: none when the worker must confirm the song
// or compute the range.
std::optional<Result<Reply>> kept_pcm(const RouteInput& in);
// GET .../wav, .../mp3, .../flac: the song exported in the action's format,
// as an attachment named after its title.
Result<Reply> export_audio(const RouteInput& in);

}  // namespace tunewick::daemon::api
