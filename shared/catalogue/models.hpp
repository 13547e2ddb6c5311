// What a models folder holds, told from file presence alone.
//
// `inspect` reads no weights: it looks for the marker files of each model
// folder, for the catalogue files of the add-on families, and asks the
// environment layer whether the add-ons' Python environments have their
// packages. It never fails; what cannot be read counts as absent. The
// service's installed-models route, the command line and the desktop's setup
// page use its JSON form.
//
// It sits with the catalogue, above the managed environments it asks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/catalogue/addons.hpp"
#include "shared/json.hpp"
#include "shared/plan.hpp"

namespace tunewick::models {

// One usable 1.5-generation set, written [lm, dit, vae].
struct Combination {
  std::string lm;
  std::string dit;
  std::string vae;
  friend bool operator==(const Combination&, const Combination&) = default;
};

// Add-on model files present on disk, whatever their environments.
struct Weights {
  bool orv10 = false;
  bool yue2 = false;
  bool sheetsage2 = false;
  std::vector<Combination> orv15;

  json::Value to_json() const;  // {"orv10", "yue2", "sheetsage2", "orv15"}
};

struct Inspection {
  std::string path;  // the models folder, ill-formed UTF-8 replaced
  Weights weights;
  bool exists = false;                      // the folder is a directory
  std::vector<plan::Precision> precisions;  // installed language models, bf16 .. mxfp8
  std::vector<plan::Precision> mlx;         // installed MLX language models: int8, then int4
  std::optional<unsigned> mlx_bits;         // installed MLX width, the saved choice first
  bool orv10 = false;                       // files present and environment ready
  bool yue2 = false;
  bool sheetsage2 = false;
  std::vector<Combination> orv15;           // usable now: files and environment
  bool dit = false;
  bool decoder = false;
  bool drafter = false;
  bool complete = false;                    // the product's own model can run
  std::optional<plan::Precision> loads;     // what would load for the asked precision
  std::optional<std::string> note;          // why that differs from the asked one

  json::Value to_json() const;  // keys in the order above
};

// Inspects `models` against the add-on `catalogue`; `asked` is the precision
// whose loading folder `loads` and `note` describe.
Inspection inspect(const std::filesystem::path& models, std::optional<plan::Precision> asked,
                   const addons::Catalogue& catalogue = addons::components());

// Whether the product's model can run on the MLX path: the drafter, the DiT
// and the decoder are installed and, with `bits` (an unsigned 8-bit decimal
// number, a leading "+" allowed: 4, 8 or 16), a BF16 language model or an MLX
// one of that width is; without `bits`, the inspection found an MLX width.
// Any other `bits` text: false.
bool mlx_ready(const Inspection& inspection, std::optional<std::string_view> bits);

// The settings' "mlx_bits" when it is the unsigned integer 4, 8 or 16.
std::optional<unsigned> saved_mlx_width(const json::Value& settings);

// The installed MLX width: the first of the asked width (when it is 4, 8 or
// 16), 4 and 8 whose folder (fetch::mlx_target of its precision) holds
// config.json; none when no folder does. Since the target falls back to "lm",
// a BF16 folder serves any asked width.
std::optional<unsigned> mlx_width(const std::filesystem::path& models, std::optional<unsigned> asked);

// The MLX width to launch the product's language model at. An asked width
// counts only when it is 4, 8 or 16. When the launch names its language-model
// folder itself (`named`), nothing on disk is tested: the asked width, or
// none. Otherwise the folder's installed width (mlx_width), else the asked
// width, else none.
std::optional<unsigned> brevix_mlx_width(const std::filesystem::path& models, std::optional<unsigned> asked, bool named);

}  // namespace tunewick::models
