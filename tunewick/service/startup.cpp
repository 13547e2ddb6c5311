#include "tunewick/service/startup.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tunewick::service::startup {
namespace {

// Every character below U+0020 and from U+007F to U+009F becomes a space.
// C1 controls are two bytes in UTF-8 (C2 80 to C2 9F); both become one space.
std::string clean(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string field(const json::Value& event, std::string_view key) {
  const std::string* text = event[key].as_string();
  return clean(text ? *text : std::string("unknown"));
}

}  // namespace

std::optional<std::string> model_line(const json::Value& event) {
  const std::string* status = event["status"].as_string();
  if (!status) return std::nullopt;
  const std::string name = field(event, "name");
  const std::string backend = field(event, "backend");
  std::string duration;
  if (auto seconds = event["seconds"].as_f64(); seconds && std::isfinite(*seconds) && *seconds >= 0) {
    duration = fmt::format(" in {:.2f} s", *seconds);
  }
  if (*status == "loading") return fmt::format("Loading {} [{}] — {}", name, backend, field(event, "path"));
  if (*status == "loaded") return fmt::format("Loaded {} [{}]{} — {}", name, backend, duration, field(event, "path"));
  if (*status == "failed") return fmt::format("Failed to load {} [{}]{}: {}", name, backend, duration, field(event, "error"));
  return std::nullopt;
}

}  // namespace tunewick::service::startup
