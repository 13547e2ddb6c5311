// The commands that read the library and the prompt collections: `list`
// (the library as a table), `show` (one song's details), `examples` (the
// built-in example prompts or the saved ones) and `prompt` (save or delete a
// saved prompt); and the built-in example catalogue, compiled into the
// program so that it reads without a service.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"
#include "tunewick/client/client.hpp"

namespace tunewick::client {

// The built-in examples, each {id "001".."200", language, family, style,
// caption, lyrics}, in catalogue order.
const std::vector<json::Value>& examples();

// The first entry whose `id` is `id` exactly.
std::optional<json::Value> find_example(const std::vector<json::Value>& entries, std::string_view id);

// A length in seconds as whole minutes and two-digit seconds (3903 reads
// "65:03"), halves to the even second; anything but a number not below 0
// reads "0:00".
std::string length_text(const json::Value& seconds);

Status list(Client& client);
Status show(Client& client);
Status examples(Client& client);
Status prompt(Client& client);

// The catalogue's bytes, compiled in from data/examples.json.
std::string_view examples_text();

}  // namespace tunewick::client
