// The Markdown benchmark report and the reference report the program carries.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "shared/tests/support.hpp"
#include "tunewick/daemon/profile_report.hpp"

namespace tunewick::profile_report {
namespace {

using test_support::js;
using test_support::occurrences;
using test_support::slurp;

// Two rows: one measured (and compared with a baseline), one that failed
// with a reason that would break a table, on a suite of two songs.
constexpr const char* kReport = R"({
  "schema":2,"id":"0123456789abcdef0123456789abcdef","status":"complete","completed_samples":2,"total_samples":4,
  "device":{"gpu":{"name":"Test GPU"},"ram_mib":16384,"os_version":"Linux 6.1","revision":"abc123",
    "python_source_sha256":"ff00",
    "ar_environment":{"python":"3.11.2","packages":{"torch":"1.13.1","numpy":"1.24.2","broken":null}},
    "audio_environment":{"packages":{}}},
  "suite":{"name":"Two songs","duration_policy":"model","samples":[
    {"id":"01","index":0,"language":"en","kind":"vocal","seed":1},
    {"id":"02","index":5,"language":null,"kind":"instrumental","seed":6}]},
  "rows":[
    {"index":0,"backend":"cpp","precision":"F16","mode":"stream","concurrency":1,"status":"ok","reason":null,
     "groups":[1,1],"memory":{"worker_rss_mib":512.25,"device_used_mib":2048},
     "configuration":{"lm":"lm.gguf","dit":"dit|x.gguf","load_seconds":3.25,"peak_footprint_mib":{"lm":1024}},
     "summary":{"wall_seconds":30,"ar_batch_seconds":10,"ar_batch_tok_s":100,"realtime":2.5,
                "stages":{"plan":{"tok_s":50},"abc":{"tok_s":60},"music":{"tok_s":70}}},
     "delta_realtime_percent":12.345,"delta_stage_tok_s":{"plan":1.25,"abc":null,"music":-3},
     "delta_worker_rss_mib":-10,
     "samples":[
       {"id":"01","status":"ok","audio_seconds":40,"generation_seconds":10,"first_pcm_seconds":2,
        "stages":{"plan":{"tokens":100,"seconds":2,"tok_s":50},"abc":{"tokens":300,"seconds":5,"tok_s":60},
                  "music":{"tokens":1000,"seconds":8,"tok_s":125}}},
       {"id":"02","status":"ok","audio_seconds":50,"generation_seconds":15,"first_pcm_seconds":3}]},
    {"index":1,"backend":"cpp","precision":"F16","mode":"whole","concurrency":1,"status":"error",
     "reason":"broke | badly\nhere","swaps":true,
     "samples":[{"id":"01","status":"error","reason":"out of memory"}]}],
  "comparison":{"id":"fedcba9876543210fedcba9876543210","compatible":true},
  "error":"Worker lost"})";

// Kept as a std::string so that the plus signs in the expected report compile; two plain literals
// cannot be added. The pieces here are joined by the compiler, so the report holds them as one
// line.
const std::string kConditions =
    "加载、预热与导出单独计时。单曲倍速的标准差由 RTF 按一阶误差传播估计。Mac 物理峰值和是各模型进程自启动以来的物理 "
    "footprint 峰值之和，包含 Metal 分配。共享同一套进程的配置可能继承早先的峰值。RSS "
    "为进程驻留内存，设备读数涵盖其他程序。缺测以横线表示。";

TEST(Markdown, AWholeReport) {
  json::Value report = js(kReport);
  // enrich adds the statistics from which markdown prints means and deviations, so it has to run
  // first.
  enrich(report);
  // Audio of 40 and 50 s gives 45.0 ± 7.1, the deviation dividing by n - 1. RTF is 10/40 and
  // 15/50, so 0.275 ± 0.035; its inverse is 3.64, and the spread 3.64 × 0.035 / 0.275 comes to
  // 0.47. The batch speed of 2.50 is copied from the summary. Only song 01 has stages, so LM time
  // is 2 + 5 + 8 = 15.0. The failed row has no finished song and is absent from the metrics table,
  // yet keeps a line of dashes under the stages.
  const std::string expected =
      "# Tunewick 性能评测\n\n"
      "Test GPU · 16.0 GiB RAM · Two songs · 报告 `0123456789abcdef0123456789abcdef` · complete\n\n"
      "已记录 2 / 4 个样本。系统 Linux 6.1，代码修订 abc123。\n\n"
      "Brevix · cpp F16 · 流式 ×1 平均生成 45.0 ± 7.1 秒音频，2.5 ± 0.7 秒听到首段，12.5 ± 3.5 秒完成整曲。\n\n"
      "## 完整指标\n\n"
      "每格为逐首平均值 ± 样本标准差。RTF 是每首生成耗时除以实际音频时长，越小越快。单曲实时倍速为 1 ÷ 平均 "
      "RTF。整批倍速以所有成功音频的总时长除以整组墙钟时间。\n\n"
      "| 配置 | 完成 | 实际音频 s | 生成 s | 首段可播 s | RTF | 单曲倍速 | 整批倍速 | 物理峰值和 GiB | 全设备峰值 GiB | "
      "加载前 GiB | 峰值增量 GiB |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n"
      "| Brevix · cpp F16 · 流式 ×1 | 2/2 | 45.0 ± 7.1 | 12.5 ± 3.5 | 2.5 ± 0.7 | 0.275 ± 0.035 | 3.64 ± 0.47 | 2.50 "
      "| — | 2.00 | — | — |\n"
      "\n## 各阶段与资源\n\n"
      "三阶段速度为单请求 tok/s 的平均值 ± 标准差。整批的阶段吞吐和实际分组另列。流式和多路任务的阶段会重叠，"
      "阶段耗时不能直接相加。\n\n"
      "| 配置 | Plan tok/s | ABC tok/s | 音乐 tok/s | LM s | DiT s | 解码 s | 整曲其余 s |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|\n"
      "| Brevix · cpp F16 · 流式 ×1 | 50.0 | 60.0 | 125.0 | 15.0 | — | — | — |\n"
      "| Brevix · cpp F16 · 整曲 ×1 | — | — | — | — | — | — | — |\n"
      "\n## 对比历史报告\n\n"
      "基线 `fedcba9876543210fedcba9876543210`。\n\n"
      "| 配置 | 整批倍速变化 % | Plan / ABC / 音乐吞吐变化 tok/s | 进程 RSS 变化 MiB | 净显存峰值变化 MiB |\n"
      "|---|---:|---|---:|---:|\n"
      "| Brevix · cpp F16 · 流式 ×1 | 12.3 | 1.2 / — / -3.0 | -10.0 | — |\n"
      "\n## 测量条件\n\n"
      "推理代码 SHA-256 `ff00`。\n\n"
      "AR 环境使用 Python 3.11.2。torch 1.13.1，numpy 1.24.2。\n\n"
      "音频 环境使用 Python —。。\n\n"
      "参考曲目选定 2 首，沿用原歌词与种子，由模型决定时长。Brevix 使用 Plan → ABC → 音乐 token。\n\n" +
      kConditions +
      "\n\n"
      "| 样本 | 原序号 | 语言 | seed |\n"
      "|---|---:|---|---:|\n"
      "| 01 | 0 | en | 1 |\n"
      "| 02 | 5 | 纯音乐 | 6 |\n"
      "\n"
      "## 各配置逐首记录\n\n"
      "### Brevix · cpp F16 · 流式 ×1\n\n"
      "状态 ok。\n\n"
      "| AR 阶段 | 每首 token 数 | 每首阶段耗时 s | 阶段首 token s | 单请求 tok/s |\n"
      "|---|---:|---:|---:|---:|\n"
      "| Plan | 100.0 | 2.00 | — | 50.0 |\n"
      "| ABC | 300.0 | 5.00 | — | 60.0 |\n"
      "| 音乐 token | 1000.0 | 8.00 | — | 125.0 |\n"
      "\n"
      "进程物理峰值为 `lm` 1.00 GiB。\n\n"
      "LM `lm.gguf`，DiT `dit\\|x.gguf`。\n\n"
      "服务就绪 — s，加载 3.2 s，预热 — s。进程 RSS 峰值 512.2 MiB，同时采样的物理占用峰值 — MiB。\n\n"
      "实际分组 [1,1]，整组生成 30.0 s，AR 完成 10.0 s，AR 吞吐 100.0 tok/s。三个阶段的整组吞吐依次为 50.0 / 60.0 / "
      "70.0 tok/s。\n\n"
      "| 样本 | 状态 | 音频 s | 生成 s | 首段 s | RTF | Plan / ABC / 音乐 tok/s | DiT s | 解码 s | 播放等待 s | 导出 s |\n"
      "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|\n"
      "| 01 | ok  | 40.0 | 10.0 | 2.0 | 0.250 | 50.0 / 60.0 / 125.0 | — | — | — | — |\n"
      "| 02 | ok  | 50.0 | 15.0 | 3.0 | 0.300 | — / — / — | — | — | — | — |\n"
      "\n"
      "### Brevix · cpp F16 · 整曲 ×1\n\n"
      "状态 error。broke \\| badly here\n\n"
      "本次发生内存换页。\n\n"
      "| AR 阶段 | 每首 token 数 | 每首阶段耗时 s | 阶段首 token s | 单请求 tok/s |\n"
      "|---|---:|---:|---:|---:|\n"
      "| Plan | — | — | — | — |\n"
      "| ABC | — | — | — | — |\n"
      "| 音乐 token | — | — | — | — |\n"
      "\n"
      "| 样本 | 状态 | 音频 s | 生成 s | 首段 s | RTF | Plan / ABC / 音乐 tok/s | DiT s | 解码 s | 播放等待 s | 导出 s |\n"
      "|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|\n"
      "| 01 | error out of memory | — | — | — | — | — / — / — | — | — | — | — |\n"
      "\n"
      "\n运行错误 Worker lost\n";
  // The comparison covers the whole text, so any change to wording, spacing or rounding in the
  // report has to be made in the expected text too.
  EXPECT_EQ(markdown(report), expected);
}

TEST(Markdown, AReportWithoutRowsKeepsItsFrame) {
  // No enrich here: markdown has to cope with a report that has neither rows nor statistics.
  // Missing counts print as null, while other missing values print as a dash or a default phrase.
  const std::string text = markdown(js(R"({"id":"x"})"));
  EXPECT_TRUE(text.starts_with("# Tunewick 性能评测\n\n设备待识别 · — GiB RAM · v1 固定时长样本 · 报告 `x` · —\n\n"
                               "已记录 null / null 个样本。系统 —，代码修订 —。\n\n## 完整指标\n\n"))
      << text;
  // The table's rule line is followed at once by the next heading, so the table keeps its frame
  // without a single row.
  EXPECT_NE(text.find("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n\n## 各阶段与资源"), std::string::npos);
  // With no suite given, the text falls back to the sentence for sets with a fixed length per
  // song.
  EXPECT_NE(text.find("此历史样本集为每首指定时长。样本、种子和输入见同一报告的 JSON。\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("缺测以横线表示。\n\n## 各配置逐首记录\n\n")) << text;
  EXPECT_EQ(text.find("## 对比历史报告"), std::string::npos) << "no comparison without a baseline";
}

// A headline needs a streamed single-request row with every song's first
// audio; its whole-song twin shares back end, model and precision.
TEST(Markdown, TheHeadlineRowAndItsTwin) {
  // The suite has two songs. The cpp row has first audio for only one of them and is passed over,
  // so the headline falls to the mlx row, where both songs have it.
  json::Value report = js(R"({"id":"x","suite":{"samples":[{},{}]},"rows":[
    {"status":"ok","mode":"stream","concurrency":1,"backend":"cpp","samples":[
      {"status":"ok","audio_seconds":10,"first_pcm_seconds":1},{"status":"ok","audio_seconds":10}]},
    {"status":"ok","mode":"stream","concurrency":1,"backend":"mlx","samples":[
      {"status":"ok","audio_seconds":20,"first_pcm_seconds":2},{"status":"ok","audio_seconds":20,"first_pcm_seconds":2}]},
    {"status":"ok","mode":"whole","concurrency":1,"backend":"cpp","samples":[{"status":"ok","generation_seconds":5}]}]})");
  enrich(report);
  const std::string text = markdown(report);
  // The streamed mlx songs have no generation time, so the finishing time is a dash. The next
  // heading follows directly, which shows that no twin sentence was added.
  EXPECT_NE(text.find("Brevix · mlx — · 流式 ×1 平均生成 20.0 ± 0.0 秒音频，2.0 ± 0.0 秒听到首段，— 秒完成整曲。\n\n## 完整指标"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("同精度整曲模式"), std::string::npos) << "the whole-song row is another back end's";

  // Moving the third row to mlx in a copy makes it the twin; model and precision are absent in
  // both rows and so agree.
  json::Value twin = report;
  (*twin.find("rows")->as_array())[2].set("backend", "mlx");
  // The 5.0 is the generation time of the twin's only song. That song has no first audio, which
  // leaves a dash in the second place.
  EXPECT_NE(markdown(twin).find("秒完成整曲。\n同精度整曲模式平均 5.0 秒完成，第一段音频在 — 秒可播。\n\n"),
            std::string::npos);
}

TEST(Markdown, MetricCellsFallBack) {
  // No inverse RTF (no audio) and a device peak only as current use.
  json::Value report = js(R"({"id":"x","rows":[{"status":"oom","memory":{"device_used_mib":2048},
    "samples":[{"status":"ok","generation_seconds":3,"audio_seconds":0}]}]})");
  // With zero seconds of audio there is no RTF to form, so the speed derived from it has to stay
  // empty too instead of dividing by zero.
  enrich(report);
  // The count reads 1/0: one finished song against a suite that lists none. The row is kept
  // despite its oom status because a song succeeded. Its 2048 MiB of device use fill the peak
  // column as 2.00 GiB.
  EXPECT_NE(markdown(report).find("| Brevix · — — · — ×null | 1/0 | 0.0 | 3.0 | — | — | — | — | — | 2.00 | — | — |\n"),
            std::string::npos)
      << markdown(report);
}

TEST(Markdown, AnIncompatibleBaselineGetsOneLine) {
  // A baseline counts as comparable only when it says so; a missing flag is treated like false.
  for (const char* block : {R"({"id":"b","compatible":false})", R"({"id":"b"})"}) {
    json::Value report = js(R"({"id":"x"})");
    report.set("comparison", js(block));
    // The sentence is followed directly by the next heading, so neither block produces a table of
    // differences.
    EXPECT_NE(markdown(report).find("基线 `b`。\n\n两次使用的样本或采样参数不同，无法计算配置间差值。\n\n## 测量条件"),
              std::string::npos)
        << block;
  }
}

// The reference report, as the program carries it.
TEST(Reference, IsTheWorkerPackagesFileMeasuredAnew) {
  // Two calls must give equal documents. Changing one of them afterwards must not show up in a
  // third, which would happen if callers shared a cached value.
  const json::Value first = reference();
  json::Value second = reference();
  EXPECT_EQ(first, second);
  second.set("status", "changed");
  EXPECT_EQ(reference(), first) << "each call is a document of its own";

  // WORKER_ROOT is supplied by the build and points to the worker package in the source tree, so
  // this reads the file itself and not the copy inside the program.
  auto file = json::parse(slurp(std::filesystem::path(WORKER_ROOT) / "tunewick/profile/reference-20261129.json"));
  ASSERT_TRUE(file);
  // reference returns its report already enriched, so the raw file needs the same step before the
  // two can be equal. A change to the file or to the statistics has to reach both sides.
  enrich(*file);
  EXPECT_EQ(*file, first);
  auto suite = json::parse(slurp(std::filesystem::path(WORKER_ROOT) / "tunewick/profile/suite-v2.json"));
  ASSERT_TRUE(suite);
  // The suite inside the report has to equal the package's own suite file, so the two must be
  // edited together.
  EXPECT_EQ(first["suite"], *suite);
  // No measurement stands behind its figures, and it says so.
  ASSERT_TRUE(first["note"].is_string());
  EXPECT_TRUE(first["note"].as_string()->starts_with("Illustrative example"));
}

TEST(Reference, RowsAreMeasuredByTheirKind) {
  const json::Value report = reference();
  // This refers into the report held above, which must therefore stay alive through the loop;
  // taking it from a temporary would leave it dangling.
  const json::Array& rows = *report["rows"].as_array();
  // An ASSERT, since the index limits below rely on exactly seven rows in a fixed order.
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value& row = rows[i];
    EXPECT_EQ(row["index"], json::Value(static_cast<int>(i)));
    EXPECT_EQ(row["statistics"]["version"], json::Value(2));
    // Each row has measurements for all ten songs, which over seven rows gives the total of 70
    // checked at the end.
    EXPECT_EQ(row["statistics"]["generation_seconds"]["n"], json::Value(10));
    // What the reference does not measure has to stay null, not turn into zero, or it would print
    // as a real value.
    EXPECT_TRUE(row["statistics"]["condition_seconds"].is_null());
    EXPECT_TRUE(row["statistics"]["ar_stages"]["plan"]["first_token_seconds"].is_null());
    // Rows 0 to 2 have no remainder beyond the known stages; from row 3 on it is computed for all
    // ten songs.
    const bool whole = i >= 3;
    // For the first three rows the statistic is missing, and looking up n in it gives null, which
    // is what an empty json::Value stands for.
    EXPECT_EQ(row["statistics"]["other_seconds"]["n"], whole ? json::Value(10) : json::Value()) << i;
    for (const json::Value& sample : *row["samples"].as_array()) {
      // Language-model time must be present for every song in every row, including those that lack
      // the separate stages.
      ASSERT_TRUE(sample["ar_seconds"].is_number()) << i;
      if (i >= 5) {
        EXPECT_FALSE(sample["stages"].contains("abc")) << "the native engine keeps its own language-model time";
      }
    }
  }
  EXPECT_EQ(report["total_samples"], json::Value(70));
}

TEST(Reference, ReadsAsTheReferenceInMarkdown) {
  // The id reference switches markdown to its special wording: an introduction marked as an
  // example in place of the count of recorded samples, and a closing list of devices still to be
  // measured.
  const std::string text = markdown(reference());
  EXPECT_NE(text.find("报告 `reference` · complete\n\n参考示例："), std::string::npos);
  EXPECT_NE(text.find("并非实测结果。"), std::string::npos);
  EXPECT_NE(text.find("参考曲目固定十首含八首人声、两首纯音乐。"), std::string::npos);
  EXPECT_NE(text.find("Brevix 各档精度指 LM。"), std::string::npos);
  EXPECT_NE(text.find("Tunewick V1 Brevix · MLX 4-bit · 流式 ×1 平均生成"), std::string::npos);
  // The twin sentence follows the headline here, so the reference has a whole-song row that
  // matches the headline row in back end, model and precision.
  EXPECT_NE(text.find("秒完成整曲。\n同精度整曲模式平均"), std::string::npos);
  // Compared with the end of the text, so the pending list must be the last section and nothing
  // may follow it.
  EXPECT_TRUE(text.ends_with("## 待测\n\n"
                             "- Tunewick V1 Brevix · NVIDIA RTX 3080 10 GB\n"
                             "- Orvane 1.5 XL turbo · NVIDIA RTX 3080 10 GB\n"
                             "- Tunewick V1 Brevix · NVIDIA RTX 5060 8 GB\n"
                             "- Orvane 1.5 XL turbo · NVIDIA RTX 5060 8 GB\n"))
      << text.substr(text.size() - 400);
  // Third-level headings open the per-configuration sections, one for each of the seven rows.
  // Second-level headings do not match, having one sign fewer.
  EXPECT_EQ(occurrences(text, "### "), 7u);

  // The same document under another id is an ordinary report.
  json::Value other = reference();
  // Only the id changes, while rows, suite and note stay. The differences below therefore depend
  // on the id alone.
  other.set("id", "0123456789abcdef0123456789abcdef");
  const std::string plain = markdown(other);
  // The ordinary count line is back, 7 rows × 10 songs, and the suite is described by its number
  // of songs instead of the fixed sentence. The remark on precision levels belongs to the
  // reference only.
  EXPECT_NE(plain.find("已记录 70 / 70 个样本。"), std::string::npos);
  EXPECT_NE(plain.find("参考曲目选定 10 首，"), std::string::npos);
  EXPECT_EQ(plain.find("Brevix 各档精度指 LM。"), std::string::npos);
}

}  // namespace
}  // namespace tunewick::profile_report
