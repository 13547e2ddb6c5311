// The setup page's picture of this computer and of the saved setup, and the
// one place that checks and saves the user's setup choices.
//
// `onboarding` gathers, in one object the page reads before it decides what
// to show: whether a service answers, the audio.cpp model cards and the
// pinned engine build, the saved audio.cpp choice, the hardware and its
// recommended plan, the saved choices, what the saved models folder holds,
// and the folder a download went into since a choice was last saved.
// `save_setup` validates a choice against the chosen models folder (its
// models, add-ons and environments must be ready) and writes it to the
// settings file shared with the service, recording a model switch when an
// onboarded setup changes its model, and then drops the note of the
// download's folder; on any refusal nothing is written.
// Both read files and block their caller; neither keeps state.
#pragma once

#include <optional>
#include <string>

#include "shared/error.hpp"
#include "shared/hardware.hpp"
#include "shared/json.hpp"

namespace tunewick_desktop::launch {

// {"running", "audio_models", "audio_pin", "saved_engine", "hardware",
// "recommended", "settings", "models", "download_folder"}, in that order;
// "download_folder" is the folder of the last download begun since a setup
// choice was saved, or null.
tunewick::json::Value onboarding(bool running);
// The same for a given hardware record.
tunewick::json::Value onboarding(bool running, const tunewick::hardware::Hardware& hardware);

// Validates and saves a setup choice. The messages are the page's to
// translate: the launch choices' own, "Choose an audio.cpp model directory
// first", "No folder at <absolute path>", "Complete setup for the selected
// audio.cpp model first", the Orvane selection's own, "Complete setup for
// the selected music model first", "Complete the SheetSage2 download and
// setup first", and the settings file's write error.
tunewick::Status save_setup(const std::optional<std::string>& models, const tunewick::json::Value& launch,
                            bool sheetsage2);

}  // namespace tunewick_desktop::launch
