// Covers: a song made after an uploaded audio file or a library song, and
// the `upload` command (Client::upload) that adds an audio file to the
// library as a song of its own.
#pragma once

#include <string>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/client/client.hpp"

namespace tunewick::client {

// Adds what the loaded model needs to cover `value` (an audio file, which is
// uploaded, or a library song) to a song request body: its id for Orvane
// 1.5, else its score, its length and, when the body has none, its lyrics.
Status add_cover(Client& client, json::Value& body, const std::string& value);

}  // namespace tunewick::client
