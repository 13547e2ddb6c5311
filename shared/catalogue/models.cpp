/*
 * Looks at a models folder and reports which models are there and which of them could run.
 * `inspect` fills an Inspection from config.json markers, the add-on catalogue, the Python
 * environments and the saved MLX width. The width functions reduce a saved or asked number to 4, 8
 * or 16 and, where the disk is consulted, to one with a folder behind it. `mlx_ready` answers from
 * a finished Inspection alone, so its answer is as old as that inspection.
 */
#include "shared/catalogue/models.hpp"

#include <algorithm>

#include "shared/fetch.hpp"
#include "shared/runtime/environment.hpp"
#include "shared/settings.hpp"
#include "shared/text.hpp"

namespace tunewick::models {

namespace fs = std::filesystem;
using plan::Precision;

namespace {

// Uses the error-code overload, so a folder that is missing or cannot be read gives false instead
// of an exception.
bool holds_config(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "config.json", ec);
}

json::Value combinations(const std::vector<Combination>& list) {
  json::Value out = json::Value::array();
  for (const Combination& c : list) out.push_back(json::Array{json::Value(c.lm), json::Value(c.dit), json::Value(c.vae)});
  return out;
}

json::Value names_of(const std::vector<Precision>& list) {
  json::Value out = json::Value::array();
  for (Precision p : list) out.push_back(json::Value(p.name()));
  return out;
}

}  // namespace

json::Value Weights::to_json() const {
  json::Value v = json::Value::object();
  v.set("orv10", orv10);
  v.set("yue2", yue2);
  v.set("sheetsage2", sheetsage2);
  v.set("orv15", combinations(orv15));
  return v;
}

json::Value Inspection::to_json() const {
  json::Value v = json::Value::object();
  v.set("path", path);
  // The nested object tells of files only; the same four keys at the top level also require a
  // working environment, so the two can differ.
  v.set("weights", weights.to_json());
  v.set("exists", exists);
  v.set("precisions", names_of(precisions));
  v.set("mlx", names_of(mlx));
  v.set("mlx_bits", mlx_bits ? json::Value(*mlx_bits) : json::Value());
  v.set("orv10", orv10);
  v.set("yue2", yue2);
  v.set("sheetsage2", sheetsage2);
  v.set("orv15", combinations(orv15));
  v.set("dit", dit);
  v.set("decoder", decoder);
  v.set("drafter", drafter);
  v.set("complete", complete);
  v.set("loads", loads ? json::Value(loads->name()) : json::Value());
  v.set("note", note ? json::Value(*note) : json::Value());
  return v;
}

namespace {

// The precision of an MLX width; none for anything but 4, 8 and 16.
std::optional<Precision> width_precision(unsigned width) {
  if (width == 4) return Precision::int4;
  if (width == 8) return Precision::int8;
  if (width == 16) return Precision::bf16;
  return std::nullopt;
}

// An unsigned 8-bit decimal number: an optional "+", then digits only.
std::optional<unsigned> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested after each digit, so `value` is at most 255 before the multiplication
    // and a long run of digits cannot overflow it: "256" is refused at its last digit.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

}  // namespace

// With only the int4 MLX folder installed next to the three other models, "4" gives true and "8"
// false; with a BF16 folder both give true.
bool mlx_ready(const Inspection& inspection, std::optional<std::string_view> bits) {
  if (!bits) return inspection.mlx_bits.has_value() && inspection.drafter && inspection.dit && inspection.decoder;
  auto width = parse_u8(*bits);
  auto precision = width ? width_precision(*width) : std::nullopt;
  if (!precision) return false;
  auto has = [](const std::vector<Precision>& list, Precision p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  // the BF16 folder is quantised to any width while loading; 16 needs it
  const bool servable = has(inspection.precisions, Precision::bf16) || has(inspection.mlx, *precision);
  return servable && inspection.drafter && inspection.dit && inspection.decoder;
}

std::optional<unsigned> saved_mlx_width(const json::Value& settings) {
  const json::Value& bits = settings["mlx_bits"];
  if (!bits.is_integer()) return std::nullopt;
  auto width = bits.as_u64();
  // The cast can wrap, so the range test on the full number is needed too: 4294967300 becomes 4
  // and passes width_precision, but is not below 256.
  if (width && width_precision(static_cast<unsigned>(*width)) && *width < 256) return static_cast<unsigned>(*width);
  return std::nullopt;
}

std::optional<unsigned> mlx_width(const fs::path& models, std::optional<unsigned> asked) {
  std::vector<unsigned> order;
  if (asked && width_precision(*asked)) order.push_back(*asked);
  // Asking for 8 gives the order 8, 4, 8; the repeat only tests a folder again. 16 is tried only
  // when it was asked for.
  order.insert(order.end(), {4u, 8u});
  for (unsigned width : order) {
    if (holds_config(fetch::mlx_target(models, *width_precision(width)))) return width;
  }
  return std::nullopt;
}

std::optional<unsigned> brevix_mlx_width(const fs::path& models, std::optional<unsigned> asked, bool named) {
  // An unusable width such as 5 is dropped here, so neither the `named` path nor the last return
  // can hand it on.
  if (asked && !width_precision(*asked)) asked.reset();
  if (named) return asked;
  if (auto installed = mlx_width(models, asked)) return installed;
  return asked;
}

Inspection inspect(const fs::path& models, std::optional<Precision> asked,
                   const addons::Catalogue& catalogue) {
  Inspection found;
  found.path = text::lossy_utf8(models.string());
  std::error_code ec;
  found.exists = fs::is_directory(models, ec);

  for (Precision::Code code : Precision::all) {
    if (holds_config(models / Precision(code).directory())) found.precisions.push_back(code);
  }
  // mlx_directory is dereferenced without a test, so this list may name only precisions that have
  // an MLX folder.
  for (Precision p : {Precision::int8, Precision::int4}) {
    if (holds_config(models / *p.mlx_directory())) found.mlx.push_back(p);
  }
  found.dit = holds_config(models / "dit");
  found.decoder = holds_config(models / "decoder");
  found.drafter = holds_config(models / "drafter");

  if (asked) {
    if (auto target = plan::resolve_target(models, *asked)) {
      found.loads = target->precision;
      found.note = target->note;
    }
  }

  if (fs::is_directory(models / "orv15", ec)) {
    for (const char* lm : {"0.6B", "4B"}) {
      for (const char* dit : {"turbo", "sft", "xl-turbo", "xl-sft"}) {
        for (const char* vae : {"official", "velkvae"}) {
          // Each of the 2 x 4 x 2 = 16 sets is tested alone. A set that `make` or `with_vae`
          // refuses is skipped, not reported as an error.
          auto selection = addons::Orv15::make(lm, {dit});
          if (selection) selection = selection->with_vae(vae);
          if (!selection) continue;
          addons::Addons one;
          one.orv15 = *selection;
          if (one.files_present(models, catalogue)) found.weights.orv15.push_back({lm, dit, vae});
        }
      }
    }
  }
  addons::Addons only;
  only.orv10 = true;
  found.weights.orv10 = only.files_present(models, catalogue);
  // Reset between families, because a selection that still held the previous one would need the
  // files of both.
  only = {};
  only.yue2 = true;
  found.weights.yue2 = only.files_present(models, catalogue);
  only = {};
  only.sheetsage2 = true;
  found.weights.sheetsage2 = only.files_present(models, catalogue);

  // Environments are asked about only where files would need one.
  if (!found.weights.orv15.empty() && runtime::Profile(runtime::Profile::orv15).available()) found.orv15 = found.weights.orv15;
  found.orv10 = found.weights.orv10 && runtime::Profile(runtime::Profile::orv10).available();
  found.yue2 = found.weights.yue2 && runtime::Profile(runtime::Profile::yue2).available();
  found.sheetsage2 = addons::sheet_ready(models, catalogue);

  found.mlx_bits = mlx_width(models, saved_mlx_width(settings::read()));

  // The drafter is not required here, while mlx_ready does require it, so a complete folder can
  // still be unready for MLX.
  found.complete = found.decoder && found.dit && (!found.precisions.empty() || !found.mlx.empty());
  return found;
}

}  // namespace tunewick::models
