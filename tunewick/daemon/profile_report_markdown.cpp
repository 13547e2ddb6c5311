// The Markdown report: one pass over the document, block after block. Every
// field may be missing or of another type; each place names its fallback,
// and a block whose condition fails is left out, so nothing here can fail.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tunewick/daemon/profile_report.hpp"

namespace tunewick::profile_report {
namespace {

constexpr std::string_view kMissing = "—";
// The order fixes the rows of the stage table and must match the labels in row_stages, which are
// paired with it by index.
constexpr std::array<std::string_view, 3> kStages = {"plan", "abc", "music"};

// The reference carries no measurement of this machine or any other: its
// figures only show what a report looks like, and it says so.
constexpr std::string_view kReferenceProvenance =
    "参考示例：每种配置独立运行十首，AR 并发为 1。本报告中的数字为说明用的示例，并非实测结果。";
// Used only for the reference report, and only when its suite leaves the duration to the model;
// another report with that policy gets a sentence built from its own song count.
constexpr std::string_view kReferenceDurations =
    "参考曲目固定十首含八首人声、两首纯音乐。按原始序号固定种子，只给描述与歌词，由模型决定歌曲时长。Brevix 运行 "
    "Plan → ABC → 音乐 token，音乐 token 为 25 Hz，Orvane 1.5 为 5 Hz。同一 token/s 对应的音频长度不同。";
constexpr std::string_view kReferenceNotes =
    "Brevix 各档精度指 LM。orvane.cpp 使用 Metal、8 步 turbo。Q8_0 与 BF16 指 DiT，两组均加载 4B Q8_0 "
    "LM。其 CoT 与音乐 token 速度只计解码时间。";
// Printed for every report. Its sentence on the spread of the single-song speed describes how
// `inverse_rtf` is computed, so the two must change together.
constexpr std::string_view kConditions =
    "加载、预热与导出单独计时。单曲倍速的标准差由 RTF 按一阶误差传播估计。Mac 物理峰值和是各模型进程自启动以来的物理 "
    "footprint 峰值之和，包含 Metal 分配。共享同一套进程的配置可能继承早先的峰值。RSS "
    "为进程驻留内存，设备读数涵盖其他程序。缺测以横线表示。";

// A number counts as missing here too: it gives the fallback and not its printed form.
std::string text(const json::Value& value, std::string_view fallback = kMissing) {
  const std::string* found = value.as_string();
  return found ? *found : std::string(fallback);
}

// An absent text gives an empty string and no dash, because it often stands beside other text,
// such as a sample's reason after its status.
std::string escaped(const json::Value& value) {
  const std::string* found = value.as_string();
  return found ? safe(*found) : std::string();
}

// A number of MiB as GiB.
std::string gib(const json::Value& value, int decimals) {
  auto mib = value.is_number() ? value.as_f64() : std::nullopt;
  // The factor is 1/1024, a power of two that a double holds exactly, so only the final formatting
  // rounds: 18432 MiB with two decimals gives "18.00".
  return mib ? fixed(json::Value(*mib * 0.0009765625), decimals) : std::string(kMissing);
}

bool is_one(const json::Value& value) { return value.is_integer() && value.as_i64() == 1; }

const json::Array& items(const json::Value& value) {
  // The shared empty list lets callers loop over a missing field as over an empty one. It is
  // static so that the returned reference outlives the call.
  static const json::Array none;
  const json::Array* found = value.as_array();
  return found ? *found : none;
}

// What the blocks share during one call of markdown. It holds the report by reference and so must
// not outlive it; `suite_count` is 0 when the suite has no list of samples.
struct Context {
  const json::Value& report;
  std::size_t suite_count;
  bool reference;
};

void header(std::string& out, const Context& c) {
  const json::Value& r = c.report;
  out += "# Tunewick 性能评测\n\n";
  // The fallbacks keep this line complete for a sparse report: an unnamed device reads as not yet
  // identified, and an unnamed suite as the v1 set of fixed durations.
  out += fmt::format("{} · {} GiB RAM · {} · 报告 `{}` · {}\n\n", text(r["device"]["gpu"]["name"], "设备待识别"),
                     gib(r["device"]["ram_mib"], 1), text(r["suite"]["name"], "v1 固定时长样本"), text(r["id"]),
                     text(r["status"]));
  // The reference shows its notice in place of the sample counts, system version and code
  // revision.
  if (c.reference) {
    out += kReferenceProvenance;
  } else {
    out += fmt::format("已记录 {} / {} 个样本。系统 {}，代码修订 {}。", r["completed_samples"].dump(),
                       r["total_samples"].dump(), text(r["device"]["os_version"]), text(r["device"]["revision"]));
  }
  out += "\n\n";
}

// Opens the report with a sentence on the first streamed single-song row that covers the whole
// suite, then one on its whole-song counterpart. Without such a streamed row the block is left
// out.
void headline(std::string& out, const Context& c) {
  const json::Array& rows = items(c.report["rows"]);
  const json::Value* lead = nullptr;
  for (const json::Value& row : rows) {
    // This counts the ok songs that have a first-audio time. With ten songs in the suite, a row
    // that has nine is passed over, so the headline does not rest on a partial run.
    const auto n = row["statistics"]["first_pcm_seconds"]["n"].as_u64();
    if (json::text_is(row, "status", "ok") && json::text_is(row, "mode", "stream") && is_one(row["concurrency"]) &&
        n && *n == c.suite_count) {
      lead = &row;
      break;
    }
  }
  if (!lead) return;
  out += fmt::format("{} 平均生成 {} 秒音频，{} 秒听到首段，{} 秒完成整曲。\n", name(*lead),
                     stat(*lead, "audio_seconds", 1), stat(*lead, "first_pcm_seconds", 1),
                     stat(*lead, "generation_seconds", 1));
  // The partner must share backend, model and precision, so that the two sentences differ in mode
  // alone. If there is none, only the first sentence is printed.
  for (const json::Value& row : rows) {
    if (json::text_is(row, "status", "ok") && json::text_is(row, "mode", "whole") && is_one(row["concurrency"]) &&
        row["backend"] == (*lead)["backend"] && row["model"] == (*lead)["model"] &&
        row["precision"] == (*lead)["precision"]) {
      out += fmt::format("同精度整曲模式平均 {} 秒完成，第一段音频在 {} 秒可播。\n", stat(row, "generation_seconds", 1),
                         stat(row, "first_pcm_seconds", 1));
      break;
    }
  }
  out += "\n";
}

void metrics(std::string& out, const Context& c) {
  out += "## 完整指标\n\n";
  // The single-song speed comes from the mean RTF and is not the mean of the songs' speeds: RTFs
  // of 0.2 and 0.4 average 0.3 and give 3.33, where averaging 5 and 2.5 would give 3.75.
  out += "每格为逐首平均值 ± 样本标准差。RTF 是每首生成耗时除以实际音频时长，越小越快。单曲实时倍速为 1 ÷ 平均 "
         "RTF。整批倍速以所有成功音频的总时长除以整组墙钟时间。\n\n";
  // This heading, the alignment line below and the row format each have twelve cells; a new column
  // has to be added to all three.
  out += "| 配置 | 完成 | 实际音频 s | 生成 s | 首段可播 s | RTF | 单曲倍速 | 整批倍速 | 物理峰值和 GiB | 全设备峰值 GiB | "
         "加载前 GiB | 峰值增量 GiB |\n";
  out += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const json::Value& row : items(c.report["rows"])) {
    const json::Value& n = row["statistics"]["generation_seconds"]["n"];
    // Rows without a finished song are left out rather than shown as a line of dashes. The
    // optional is tested before it is read, so the order of these conditions matters.
    if (!n.is_integer() || !n.as_u64() || *n.as_u64() == 0) continue;
    const json::Value& memory = row["memory"];
    // A row that recorded no peak falls back to its plain device reading.
    const json::Value& device_peak =
        memory["peak_device_used_mib"].is_number() ? memory["peak_device_used_mib"] : memory["device_used_mib"];
    // The second cell sets the songs with a generation time against the suite's size, as in
    // "9/10". The batch speed comes from `summary`, since it describes the whole group and has no
    // per-song spread.
    out += fmt::format("| {} | {}/{} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", name(row), n.dump(),
                       c.suite_count, stat(row, "audio_seconds", 1), stat(row, "generation_seconds", 1),
                       stat(row, "first_pcm_seconds", 1), stat(row, "rtf", 3), stat(row, "inverse_rtf", 2),
                       fixed(row["summary"]["realtime"], 2), gib(memory["process_lifetime_peak_sum_mib"], 2),
                       gib(device_peak, 2), gib(memory["baseline_device_used_mib"], 2),
                       gib(memory["device_peak_increase_mib"], 2));
  }
}

void stages(std::string& out, const Context& c) {
  out += "\n## 各阶段与资源\n\n";
  out += "三阶段速度为单请求 tok/s 的平均值 ± 标准差。整批的阶段吞吐和实际分组另列。流式和多路任务的阶段会重叠，"
         "阶段耗时不能直接相加。\n\n";
  out += "| 配置 | Plan tok/s | ABC tok/s | 音乐 tok/s | LM s | DiT s | 解码 s | 整曲其余 s |\n";
  out += "|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const json::Value& row : items(c.report["rows"])) {
    // This asks less than the metrics table does: a row that has statistics gets a line even if
    // its figures are all missing, and then shows dashes.
    if (!row["statistics"].is_object()) continue;
    // `plan`, `abc` and `music` hold speeds in the statistics, not times. The last column is
    // derived only for single whole songs, so other rows show a dash there unless their samples
    // brought the figure themselves.
    out += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |\n", name(row), stat(row, "plan", 1),
                       stat(row, "abc", 1), stat(row, "music", 1), stat(row, "ar_seconds", 1),
                       stat(row, "dit_seconds", 1), stat(row, "decoder_seconds", 1), stat(row, "other_seconds", 1));
  }
}

void comparison(std::string& out, const Context& c) {
  const json::Value& block = c.report["comparison"];
  // The differences are not computed here; the block only prints what the report already holds,
  // and its presence is judged by the baseline's id.
  if (!block["id"].is_string()) return;
  out += fmt::format("\n## 对比历史报告\n\n基线 `{}`。\n\n", escaped(block["id"]));
  // Only a literal true counts as compatible, so a missing flag also ends the block with the
  // sentence that no differences can be given.
  if (!(block["compatible"] == json::Value(true))) {
    out += "两次使用的样本或采样参数不同，无法计算配置间差值。\n";
    return;
  }
  out += "| 配置 | 整批倍速变化 % | Plan / ABC / 音乐吞吐变化 tok/s | 进程 RSS 变化 MiB | 净显存峰值变化 MiB |\n";
  out += "|---|---:|---|---:|---:|\n";
  for (const json::Value& row : items(c.report["rows"])) {
    const json::Value& delta = row["delta_stage_tok_s"];
    // The per-stage differences decide whether a row is listed at all; without them its other
    // differences are not shown either.
    if (!delta.is_object()) continue;
    out += fmt::format("| {} | {} | {} / {} / {} | {} | {} |\n", name(row), fixed(row["delta_realtime_percent"], 1),
                       fixed(delta["plan"], 1), fixed(delta["abc"], 1), fixed(delta["music"], 1),
                       fixed(row["delta_worker_rss_mib"], 1), fixed(row["delta_device_peak_increase_mib"], 1));
  }
}

void environment(std::string& out, std::string_view label, const json::Value& env) {
  const json::Object* packages = env["packages"].as_object();
  // Without a package list the whole sentence goes, the Python version included.
  if (!packages) return;
  std::string list;
  for (const auto& [package, version] : *packages) {
    if (!version.is_string()) continue;
    // The separator depends on the text so far and not on a position, so a skipped first package
    // leaves no leading comma.
    if (!list.empty()) list += "，";
    list += package + " " + *version.as_string();
  }
  out += fmt::format("{} 环境使用 Python {}。{}。\n\n", label, text(env["python"]), list);
}

void suite_table(std::string& out, const json::Value& samples) {
  out += "| 样本 | 原序号 | 语言 | seed |\n|---|---:|---|---:|\n";
  for (const json::Value& sample : items(samples)) {
    const auto index = sample["index"].is_integer() ? sample["index"].as_u64() : std::nullopt;
    std::string language = text(sample["language"], "");
    // A song without a language is shown as instrumental when its kind says so, and with a dash
    // otherwise.
    if (!sample["language"].is_string()) language = json::text_is(sample, "kind", "instrumental") ? "纯音乐" : kMissing;
    // The optional is tested and not its value, so an index of 0 is printed as 0 and not as
    // missing.
    out += fmt::format("| {} | {} | {} | {} |\n", text(sample["id"]), index ? std::to_string(*index) : kMissing,
                       language, sample["seed"].dump());
  }
  out += "\n";
}

void conditions(std::string& out, const Context& c) {
  const json::Value& device = c.report["device"];
  const json::Value& suite = c.report["suite"];
  out += "\n## 测量条件\n\n";
  if (device["python_source_sha256"].is_string()) {
    out += fmt::format("推理代码 SHA-256 `{}`。\n\n", *device["python_source_sha256"].as_string());
  }
  environment(out, "AR", device["ar_environment"]);
  environment(out, "音频", device["audio_environment"]);
  // A suite with no policy at all takes the other branch and is described as having a set duration
  // for each song.
  if (json::text_is(suite, "duration_policy", "model")) {
    out += c.reference ? std::string(kReferenceDurations)
                       : fmt::format("参考曲目选定 {} 首，沿用原歌词与种子，由模型决定时长。Brevix 使用 Plan → ABC → "
                                     "音乐 token。",
                                     c.suite_count);
  } else {
    out += "此历史样本集为每首指定时长。样本、种子和输入见同一报告的 JSON。";
  }
  out += "\n\n";
  out += kConditions;
  out += "\n\n";
  if (c.reference) {
    out += kReferenceNotes;
    out += "\n\n";
  }
  // The list is tested first so that a report without one does not get a table heading with
  // nothing under it.
  if (suite["samples"].is_array()) suite_table(out, suite["samples"]);
}

void row_stages(std::string& out, const json::Value& row) {
  const json::Value& parts = row["statistics"]["ar_stages"];
  if (!parts.is_object()) return;
  out += "| AR 阶段 | 每首 token 数 | 每首阶段耗时 s | 阶段首 token s | 单请求 tok/s |\n|---|---:|---:|---:|---:|\n";
  // Labels for kStages, position by position; both lists must keep the same length and order.
  constexpr std::array<std::string_view, 3> kShown = {"Plan", "ABC", "音乐 token"};
  for (std::size_t i = 0; i < kStages.size(); ++i) {
    const json::Value& stage = parts[kStages[i]];
    // Tokens and times come from `ar_stages` as bare means. The speed is read from the row's
    // statistics under the stage's name, where it lies beside `ar_stages`, and so carries its
    // spread.
    out += fmt::format("| {} | {} | {} | {} | {} |\n", kShown[i], fixed(stage["tokens"]["mean"], 1),
                       fixed(stage["seconds"]["mean"], 2), fixed(stage["first_token_seconds"]["mean"], 3),
                       stat(row, kStages[i], 1));
  }
  out += "\n";
}

void row_configuration(std::string& out, const json::Value& row) {
  const json::Value& config = row["configuration"];
  if (!config.is_object()) return;
  if (const json::Object* peaks = config["peak_footprint_mib"].as_object()) {
    std::string list;
    for (const auto& [process, mib] : *peaks) {
      if (!list.empty()) list += "，";
      // Process names are keys of the document and not fixed words, so they are escaped like other
      // free text.
      list += fmt::format("`{}` {} GiB", safe(process), gib(mib, 2));
    }
    out += fmt::format("进程物理峰值为 {}。\n\n", list);
  }
  // The sentence names both models, so it is printed only when both are known.
  if (config["lm"].is_string() && config["dit"].is_string()) {
    out += fmt::format("LM `{}`，DiT `{}`。\n\n", escaped(config["lm"]), escaped(config["dit"]));
  }
  out += fmt::format("服务就绪 {} s，加载 {} s，预热 {} s。进程 RSS 峰值 {} MiB，同时采样的物理占用峰值 {} MiB。\n\n",
                     fixed(config["service_ready_seconds"], 1), fixed(config["load_seconds"], 1),
                     fixed(config["warmup_seconds"], 1), fixed(row["memory"]["worker_rss_mib"], 1),
                     fixed(row["memory"]["worker_footprint_mib"], 1));
}

void row_samples(std::string& out, const json::Value& row) {
  const json::Array& samples = items(row["samples"]);
  if (samples.empty()) return;
  out += "| 样本 | 状态 | 音频 s | 生成 s | 首段 s | RTF | Plan / ABC / 音乐 tok/s | DiT s | 解码 s | 播放等待 s | 导出 s |\n";
  out += "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|\n";
  // Every sample is listed whatever its status, failed ones with their reason, so this table can
  // hold more songs than the means above are built on.
  for (const json::Value& s : samples) {
    const json::Value& st = s["stages"];
    out += fmt::format("| {} | {} {} | {} | {} | {} | {} | {} / {} / {} | {} | {} | {} | {} |\n", text(s["id"]),
                       text(s["status"]), escaped(s["reason"]), fixed(s["audio_seconds"], 1),
                       fixed(s["generation_seconds"], 1), fixed(s["first_pcm_seconds"], 1), fixed(s["rtf"], 3),
                       fixed(st["plan"]["tok_s"], 1), fixed(st["abc"]["tok_s"], 1), fixed(st["music"]["tok_s"], 1),
                       fixed(s["dit_seconds"], 1), fixed(s["decoder_seconds"], 1), fixed(s["playback_wait_seconds"], 1),
                       fixed(s["export_seconds"], 1));
  }
  out += "\n";
}

void records(std::string& out, const Context& c) {
  out += "## 各配置逐首记录\n\n";
  for (const json::Value& row : items(c.report["rows"])) {
    out += fmt::format("### {}\n\n", name(row));
    out += fmt::format("状态 {}。{}\n\n", text(row["status"]), escaped(row["reason"]));
    if (row["swaps"] == json::Value(true)) out += "本次发生内存换页。\n\n";
    row_stages(out, row);
    row_configuration(out, row);
    const json::Value& summary = row["summary"];
    // The wall time stands for the whole group summary: without it the sentence is dropped, while
    // with it other missing figures appear as dashes.
    if (summary["wall_seconds"].is_number()) {
      out += fmt::format("实际分组 {}，整组生成 {} s，AR 完成 {} s，AR 吞吐 {} tok/s。三个阶段的整组吞吐依次为 {} / {} / {} "
                         "tok/s。\n\n",
                         row["groups"].dump(), fixed(summary["wall_seconds"], 1),
                         fixed(summary["ar_batch_seconds"], 1), fixed(summary["ar_batch_tok_s"], 1),
                         fixed(summary["stages"]["plan"]["tok_s"], 1), fixed(summary["stages"]["abc"]["tok_s"], 1),
                         fixed(summary["stages"]["music"]["tok_s"], 1));
    }
    row_samples(out, row);
  }
}

void pending(std::string& out, const Context& c) {
  const json::Value& list = c.report["pending"];
  // A report without the list gets no heading, but an empty list still prints one.
  if (!list.is_array()) return;
  out += "## 待测\n\n";
  for (const json::Value& entry : items(list)) {
    const json::Value* device = nullptr;
    // Entries name their device by id only, so the name and memory are looked up in `devices`. An
    // unknown id gives a dash for the name and nothing for the memory.
    for (const json::Value& known : items(c.report["devices"])) {
      if (known["id"] == entry["device"]) {
        device = &known;
        break;
      }
    }
    out += fmt::format("- {} · {} {}\n", text(entry["model"]), device ? text((*device)["name"]) : kMissing,
                       device ? text((*device)["memory"], "") : std::string());
  }
}

}  // namespace

std::string markdown(const json::Value& report) {
  const json::Array* samples = report["suite"]["samples"].as_array();
  const Context c{report, samples ? samples->size() : 0, json::text_is(report, "id", kReferenceId)};
  // The order of these calls is the order on the page, and neighbouring blocks depend on each
  // other for blank lines. A table row ends with one line break, so the blocks after a table open
  // with another; records does not, because conditions already ends with a blank line.
  std::string out;
  header(out, c);
  headline(out, c);
  metrics(out, c);
  stages(out, c);
  comparison(out, c);
  conditions(out, c);
  records(out, c);
  pending(out, c);
  if (report["error"].is_string()) out += fmt::format("\n运行错误 {}\n", safe(*report["error"].as_string()));
  return out;
}

}  // namespace tunewick::profile_report
