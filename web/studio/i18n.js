// Interface texts: the English and Chinese label tables, the service-message
// tables, the text lookup and the static fill of the markup. The other
// languages' tables come from translations.js and fall back to English key by
// key. Texts are always set as plain text, never as markup.
import { translations, serverTranslations } from "./translations.js";

const EN = {
  "page.title": "Tunewick V1 Brevix",
  "page.updated": "The local service was updated; this page is still the older version.",
  "page.reload": "Reload page",
  "links.online": "Tunewick online",
  "links.star": "Star on GitHub",

  "model.connecting": "Connecting",
  "model.ready": "Ready",
  "model.warming": "Warming up",
  "model.failed": "Warm-up failed",
  "model.cold": "Models unloaded",
  "model.profiling": "Benchmarking",
  "model.offline": "No model",
  "model.precision": "Precision",
  "model.initialize": "Reload model",
  "model.warming.note": "Warming up the language model, DiT and decoder. Generation opens when it is done.",
  "model.failed.note": "Model warm-up failed. Check the service log and restart.",
  "model.retry.note": "Cannot reach the model service yet, retrying…",
  "model.wait.note": "Waiting for the model service to start. This updates by itself.",
  "model.none.note": "Not connected to the model service.",
  "model.offline.note": "This address is for offline checks only. Generation needs the model service.",
  "model.failed.log": "Service log: {path}",
  "settings.runtime.load_failed": "{name} failed: {error}",

  "settings.title": "Settings",
  "settings.reduce_motion": "Reduce motion",
  "settings.hint": "Brevix · lm + dit + decoder",

  "create.music": "Music",
  "create.tts": "Speech",
  "create.sfx": "Sound effects",

  "status.idle": "Idle",
  "status.queued": "Queued",
  "status.running": "Generating",
  "status.pausing": "Pausing",
  "status.paused": "Paused",
  "status.stopped": "Stopped",
  "status.complete": "Done",
  "status.failed": "Failed",

  "compose.title": "Create",
  "compose.random": "Random example",
  "compose.caption": "Description",
  "compose.caption.placeholder": "Style, arrangement, voice and mood",
  "compose.lyrics": "Lyrics",
  "compose.duration": "Length (s)",
  "compose.max_duration": "Longest (s)",
  "compose.auto": "Auto",
  "compose.bpm": "BPM",
  "compose.key": "Key",
  "compose.key.placeholder": "A minor",
  "compose.time": "Meter",
  "compose.time.placeholder": "4/4",
  "compose.seed": "Seed",
  "compose.batch": "Songs per run",
  "compose.concurrency": "Songs at once",
  "compose.fewer": "Fewer songs",
  "compose.more": "More songs",
  "compose.output": "Output",
  "compose.audio_only": "Audio",
  "compose.score_only": "Score",
  "compose.score_audio": "Score and audio",
  "compose.yue2_full": "Melody and chords",
  "compose.yue2_melody": "Melody only",
  "compose.yue2_off": "No ABC",
  "compose.streaming": "Streaming",
  "compose.settings": "Song settings",
  "compose.options": "Options",
  "compose.advanced": "Advanced",
  "compose.sampler": "Solver",
  "compose.steps": "DiT steps",
  "compose.cfg": "Guidance",
  "compose.redo": "Redo at window end",
  "compose.frames": "{n} frames",
  "compose.score_batch": "Score refresh",
  "compose.bars": "{n} bars",
  "compose.generate": "Generate",
  "compose.pause": "Pause",
  "compose.resume": "Resume",
  "compose.stop": "Stop",

  "sampling.title": "Language-model sampling",
  "sampling.reset": "Reset to defaults",
  "sampling.plan": "Planning",
  "sampling.score": "ABC",
  "sampling.music": "Music",
  "sampling.temperature": "Temperature",
  "sampling.top_k": "Top-k",
  "sampling.top_p": "Top-p",
  "sampling.penalty": "Repetition penalty",
  "sampling.window": "Penalty window",
  "sampling.hint": "The service's defaults fill these fields; your changes are kept.",

  "plan.required": "Enter a plan description or turn off prompt replacement.",
  "plan.edit": "Edit plan",
  "plan.preview": "Preview plan",
  "plan.clear": "Clear plan",
  "plan.hint": "Empty fields are left to the model.",
  "plan.prompt": "Use the plan description in place of mine",

  "inputs.lora": "Load the matching LoRA “{name}” at strength {scale} first.",
  "inputs.remove_lora": "This file specifies no LoRA. Remove the active LoRA first.",
  "inputs.import": "Import inputs JSON",
  "inputs.export": "Export inputs JSON",
  "inputs.invalid": "Invalid or unsupported generation inputs file.",
  "inputs.direct_only": "Only original Brevix songs without reference audio or a supplied score are supported.",
  "inputs.imported": "Inputs loaded into Create. Runtime settings such as precision remain unchanged.",

  "progress.first": "First window · tokens",
  "progress.music": "Full song · tokens",
  "progress.tokens": "Music tokens",
  "progress.dit": "DiT · window {n}",
  "progress.decoder": "Decoder · window {n}",

  "now.title": "Song",
  "now.empty": "No song yet. Describe one on the left, then press Generate.",
  "now.no_lyrics": "No lyrics",
  "now.download": "Download",
  "now.format": "Format",
  "now.download_score": "Score (ABC)",
  "now.expand": "Full screen",
  "now.collapse": "Collapse",
  "now.play": "Play",
  "now.previous": "Previous song",
  "now.next": "Next song",
  "now.volume": "Volume",
  "now.mute": "Mute",
  "now.replay": "Play from the start",
  "now.back": "Back 10 seconds",
  "now.position": "Position",
  "now.waiting": "Waiting for the first audio",
  "now.playable": "{seconds} s ready to play",
  "now.seed": "Seed {seed}",

  "player.native": "No sound? Try the system player",
  "player.preparing": "Preparing MP3…",
  "player.paused": "Paused",
  "player.playing": "Playing",
  "player.buffering": "Waiting for the next part",
  "player.ended": "Ended",
  "player.insecure":
    "This page is not opened over https or localhost, so the browser withholds the AudioWorklet that live playback needs; playback runs from a buffer, and a song still being made pauses where the audio received so far ends. Open it through an ssh -L tunnel to localhost.",
  "player.error.gap": "The audio samples are not continuous",

  "retake.title": "Retake",
  "retake.cut": "From (s)",
  "retake.seed": "Seed",
  "retake.random": "Random",
  "retake.button": "Retake from here",

  "meta.bpm": "BPM",
  "meta.keyscale": "Key",
  "meta.timesignature": "Meter",
  "meta.duration": "Length",
  "meta.language": "Language",
  "meta.caption": "Description",

  "score.title": "Musical score",

  "trace.title": "Timeline",
  "trace.empty": "Generate a song to see the timeline of its stages here.",
  "trace.lane.lm": "Language model",
  "trace.lane.dit": "DiT",
  "trace.lane.decoder": "Decoder",
  "trace.first_audio": "First audio",
  "trace.total": "All done",
  "trace.log": "Log",
  "trace.copy": "Copy log",
  "trace.copied": "Copied",
  "trace.plan": "Music details done",
  "trace.stage": "{stage} done",
  "trace.cache": "{stage} prefix hit {hit}/{candidate}",
  "trace.dit": "DiT frames {start}–{end}, {sampler} {steps} steps",
  "trace.dit.frames": ", {n} frames computed",
  "trace.dit.text.reused": ", text condition reused",
  "trace.dit.text.encoded": ", text condition encoded",
  "trace.decoder": "Decoded frames {start}–{end}",
  "trace.retake.seconds": "Regenerated from {seconds} s, seed {seed}",
  "trace.retake.bar": "Regenerated from a musical score bar, seed {seed}",
  "trace.audio_playable": "First audio ready",
  "trace.audio_first_render": "First sample played by the browser",
  "trace.audio_play_requested": "Play pressed",
  "trace.abc_playable": "First part of the musical score ready",
  "trace.abc_first_render": "Musical score started sounding",
  "trace.abc_play_requested": "Musical score play pressed",

  "history.title": "Library",
  "history.plan": "Plan",
  "history.search": "Search songs",
  "history.reuse": "Reuse inputs",
  "history.reused": "Filled into Create",
  "history.empty": "Nothing generated yet.",
  "history.none": "No matching songs.",

  "song.title": "Title",
  "song.error": "This song failed: {message}",

  "profile.title": "Benchmark",

  "score.fullscreen": "Full window",
  "score.exit_fullscreen": "Leave full window",
  "score.import": "Import score",
  "score.roll": "Piano roll",
  "score.sheet": "Staff",
  "score.source": "ABC",
  "score.hint": "The score appears here while the song is written. Import an ABC file to play or cover one of your own.",
  "score.apply": "Apply",
  "score.play": "Play score",
  "score.pause": "Pause score",
  "score.position": "Score position",
  "score.wait": "Waiting for the next bar",
  "score.retake": "Redo from this bar",
  "score.audio": "Generate audio",
  "score.edit": "Drag a note up or down to change its pitch, sideways to move it, by its end to change its length; double-click to add a note; Delete turns the selected note into a rest.",
  "score.too_large": "The musical score file is too large",
  "score.unparsed": "No musical score found in the file (it must be ABC notation text)",

  "library.upload": "Upload audio",
  "library.uploaded": "Uploaded",
  "library.uploading": "Uploading {name}…",
  "library.workspace": "Workspace",
  "library.default_workspace": "My songs",
  "library.manage": "Workspaces and playlists",
  "library.new_workspace": "New workspace",
  "library.rename_workspace": "Rename workspace",
  "library.delete_workspace": "Delete workspace",
  "library.new_playlist": "New playlist",
  "library.rename_playlist": "Rename playlist",
  "library.delete_playlist": "Delete playlist",
  "library.name": "Name",
  "library.save": "Save",
  "library.playlist": "Playlist",
  "library.all_songs": "All songs",
  "library.sort": "Order",
  "library.sort.newest": "Newest first",
  "library.sort.oldest": "Oldest first",
  "library.sort.liked": "Liked first",
  "library.view": "View",
  "library.view.list": "List",
  "library.view.grid": "Covers",

  "song.caption.placeholder": "Describe this song",
  "song.lyrics.placeholder": "Add its lyrics",
  "song.saved": "Saved",
  "song.make_cover": "Cover or score",
  "song.make_cover.title": "Show this song's score, transcribing it when it has none",
  "song.like": "Like",
  "song.dislike": "Dislike",
  "song.cover": "Change artwork",
  "song.delete": "Delete",
  "song.cancel": "Cancel",
  "song.delete_confirm": "Permanently delete “{name}” and its files from the library? This cannot be undone.",
  "song.playlists": "Playlists",
  "song.no_playlists": "No playlists yet. Create one from ⋯ in the library.",
  "song.copy": "Copy",
  "song.copied": "Copied",

  "reference.label": "Reference song",
  "reference.empty": "Drop a song from the library here to cover it",
  "reference.clear": "Remove the reference song",
  "reference.audio": "Cover the original audio directly, without transcription.",
  "reference.ready": "Its score is ready ({seconds} s). Write a description and lyrics and press Generate to cover it.",
  "reference.voice": "Vocal line",
  "reference.voiceKeep": "As it is",
  "reference.voiceUp": "Voice an octave up",
  "reference.voiceUpFourth": "Everything a fourth up",
  "reference.voiceDown": "Voice an octave down",
  "reference.voiceDownFourth": "Everything a fourth down",

  "cover.transcribing": "Turning the song into a score; this usually takes ten seconds to a minute…",
  "cover.ready": "SheetSage2 wrote the score (in {took} s); it is in the score panel below. Drag the song from the library onto Reference song to cover it.",
  "cover.own": "This is the song's own score, in the score panel below. Drag the song from the library onto Reference song to cover it.",
  "cover.setup.close": "Close",
  "cover.setup.title": "Install SheetSage2",
  "cover.setup.intro": "Turning an uploaded or audio-only song into a score needs the score-transcription add-on SheetSage2. The quickest way is one command:",
  "cover.setup.manual": "Or set it up by hand",
  "cover.setup.access": "Ask for access to the add-on's two gated models on the model hub.",
  "cover.setup.download": "Download both into one folder (about 2.7 GB).",
  "cover.setup.env": "Create a Python 3.10 or 3.11 environment there with the add-on's requirements.",
  "cover.setup.cuda": "Install FFmpeg on this computer.",
  "cover.setup.folder": "Add-on folder",
  "cover.setup.folder.placeholder": "/path/to/sheetsage2",
  "cover.setup.check": "Check",
  "cover.setup.checking": "Checking; the first time can take a few tens of seconds…",
  "cover.setup.licence": "The add-on's model weights are licensed for non-commercial use only.",

  "nudge.star.song": "Like what you hear? Give Brevix a star on GitHub.",
  "nudge.star.like": "Glad you like this one. A star on GitHub helps more people find Brevix.",
  "nudge.star.go": "Star on GitHub",
  "nudge.online.dislike": "Not happy with this one? Brevix is the local edition; Tunewick v1 online sounds better.",
  "nudge.online.go": "Try tunewick.app",
  "nudge.later": "Later",
  "nudge.never": "Don't ask again",

  "prompts.open": "Prompt library",
  "prompts.title": "Prompt library",
  "prompts.save": "Save as a prompt",
  "prompts.save_song": "Save this song's prompt",
  "prompts.saved": "Saved to your prompts",
  "prompts.random": "Draw one and close",
  "prompts.close": "Close",
  "prompts.source": "Source",
  "prompts.examples": "Examples",
  "prompts.mine": "My prompts",
  "prompts.search": "Search prompts",
  "prompts.all_languages": "All languages",
  "prompts.all_sources": "All collections",
  "prompts.all_styles": "All styles",
  "prompts.instrumental": "Instrumental",
  "prompts.count": "{n}",
  "prompts.use": "Use",
  "prompts.no_lyrics": "No lyrics",
  "prompts.name": "Name",
  "prompts.language_code": "Language code",
  "prompts.style": "Style",
  "prompts.save_changes": "Save changes",
  "prompts.delete": "Delete",
  "prompts.delete_confirm": "Delete the prompt “{name}”?",
  "prompts.empty": "No prompt matches these filters",
  "prompts.empty_mine": "Nothing saved yet. Use the bookmark in Create or on a song to save one",

  "task.tts": "Speech",
  "task.sfx": "Sound effect",
  "task.text": "Text",
  "task.effect": "Effect",
  "settings.official": "Official",

  "error.request": "Request failed ({status})",
  "error.reconnect": "{message}, reconnecting",
  "list.separator": ", ",
};

const ZH = {
  "page.title": "Tunewick V1 Brevix",
  "page.updated": "本地服务已更新；此页面仍是旧版本。",
  "page.reload": "重新加载页面",
  "links.online": "Tunewick 在线版",
  "links.star": "在 GitHub 上加星",

  "model.connecting": "正在连接",
  "model.ready": "就绪",
  "model.warming": "正在预热",
  "model.failed": "预热失败",
  "model.cold": "模型已卸载",
  "model.profiling": "正在测速",
  "model.offline": "无模型",
  "model.precision": "精度",
  "model.initialize": "重新加载模型",
  "model.warming.note": "正在预热语言模型、DiT 和解码器。完成后即可生成。",
  "model.failed.note": "模型预热失败。请查看服务日志并重启。",
  "model.retry.note": "暂时连不上模型服务，正在重试…",
  "model.wait.note": "正在等待模型服务启动。此处会自动更新。",
  "model.none.note": "未连接到模型服务。",
  "model.offline.note": "此地址仅用于离线检查。生成需要模型服务。",
  "model.failed.log": "服务日志：{path}",
  "settings.runtime.load_failed": "{name} 加载失败：{error}",

  "settings.title": "设置",
  "settings.reduce_motion": "减少动态效果",
  "settings.hint": "Brevix · lm + dit + decoder",

  "create.music": "音乐",
  "create.tts": "语音",
  "create.sfx": "音效",

  "status.idle": "空闲",
  "status.queued": "排队中",
  "status.running": "生成中",
  "status.pausing": "正在暂停",
  "status.paused": "已暂停",
  "status.stopped": "已停止",
  "status.complete": "完成",
  "status.failed": "失败",

  "compose.title": "创作",
  "compose.random": "随机示例",
  "compose.caption": "描述",
  "compose.caption.placeholder": "风格、编曲、人声与情绪",
  "compose.lyrics": "歌词",
  "compose.duration": "时长（秒）",
  "compose.max_duration": "最长（秒）",
  "compose.auto": "自动",
  "compose.bpm": "BPM",
  "compose.key": "调性",
  "compose.key.placeholder": "A 小调",
  "compose.time": "拍号",
  "compose.time.placeholder": "4/4",
  "compose.seed": "种子",
  "compose.batch": "每次首数",
  "compose.concurrency": "同时生成",
  "compose.fewer": "减少",
  "compose.more": "增加",
  "compose.output": "输出",
  "compose.audio_only": "音频",
  "compose.score_only": "乐谱",
  "compose.score_audio": "乐谱和音频",
  "compose.yue2_full": "旋律与和弦",
  "compose.yue2_melody": "仅旋律",
  "compose.yue2_off": "不用 ABC",
  "compose.streaming": "流式播放",
  "compose.settings": "歌曲设置",
  "compose.options": "选项",
  "compose.advanced": "高级",
  "compose.sampler": "求解器",
  "compose.steps": "DiT 步数",
  "compose.cfg": "引导强度",
  "compose.redo": "窗口末尾重算",
  "compose.frames": "{n} 帧",
  "compose.score_batch": "乐谱刷新",
  "compose.bars": "{n} 小节",
  "compose.generate": "生成",
  "compose.pause": "暂停",
  "compose.resume": "继续",
  "compose.stop": "停止",

  "sampling.title": "语言模型采样",
  "sampling.reset": "恢复默认",
  "sampling.plan": "规划",
  "sampling.score": "ABC",
  "sampling.music": "音乐",
  "sampling.temperature": "温度",
  "sampling.top_k": "Top-k",
  "sampling.top_p": "Top-p",
  "sampling.penalty": "重复惩罚",
  "sampling.window": "惩罚窗口",
  "sampling.hint": "这些字段由服务的默认值填入；你的修改会被保留。",

  "plan.required": "请填写规划描述，或关闭提示词替换。",
  "plan.edit": "编辑规划",
  "plan.preview": "预览规划",
  "plan.clear": "清除规划",
  "plan.hint": "留空的字段由模型决定。",
  "plan.prompt": "用规划描述代替我的描述",

  "inputs.lora": "请先以强度 {scale} 加载对应的 LoRA“{name}”。",
  "inputs.remove_lora": "此文件未指定 LoRA。请先移除当前的 LoRA。",
  "inputs.import": "导入输入 JSON",
  "inputs.export": "导出输入 JSON",
  "inputs.invalid": "生成输入文件无效或不受支持。",
  "inputs.direct_only": "仅支持没有参考音频或给定乐谱的 Brevix 原创歌曲。",
  "inputs.imported": "输入已填入创作区。精度等运行设置保持不变。",

  "progress.first": "首个窗口 · 词元",
  "progress.music": "整首歌 · 词元",
  "progress.tokens": "音乐词元",
  "progress.dit": "DiT · 第 {n} 个窗口",
  "progress.decoder": "解码器 · 第 {n} 个窗口",

  "now.title": "歌曲",
  "now.empty": "还没有歌曲。在左侧描述一首，然后点击生成。",
  "now.no_lyrics": "无歌词",
  "now.download": "下载",
  "now.format": "格式",
  "now.download_score": "乐谱（ABC）",
  "now.expand": "全屏",
  "now.collapse": "收起",
  "now.play": "播放",
  "now.previous": "上一首",
  "now.next": "下一首",
  "now.volume": "音量",
  "now.mute": "静音",
  "now.replay": "从头播放",
  "now.back": "后退 10 秒",
  "now.position": "位置",
  "now.waiting": "正在等待首段音频",
  "now.playable": "已可播放 {seconds} 秒",
  "now.seed": "种子 {seed}",

  "player.native": "没有声音？试试系统播放器",
  "player.preparing": "正在准备 MP3…",
  "player.paused": "已暂停",
  "player.playing": "正在播放",
  "player.buffering": "正在等待下一段",
  "player.ended": "已结束",
  "player.insecure":
    "此页面不是通过 https 或 localhost 打开的，浏览器因此不提供实时播放所需的 AudioWorklet；播放改用缓冲方式，仍在生成的歌曲会在已收到的音频末尾暂停。请通过 ssh -L 隧道以 localhost 打开。",
  "player.error.gap": "音频样本不连续",

  "retake.title": "重录",
  "retake.cut": "起点（秒）",
  "retake.seed": "种子",
  "retake.random": "随机",
  "retake.button": "从这里重录",

  "meta.bpm": "BPM",
  "meta.keyscale": "调性",
  "meta.timesignature": "拍号",
  "meta.duration": "时长",
  "meta.language": "语言",
  "meta.caption": "描述",

  "score.title": "乐谱",

  "trace.title": "时间线",
  "trace.empty": "生成一首歌后，这里会显示各阶段的时间线。",
  "trace.lane.lm": "语言模型",
  "trace.lane.dit": "DiT",
  "trace.lane.decoder": "解码器",
  "trace.first_audio": "首段音频",
  "trace.total": "全部完成",
  "trace.log": "日志",
  "trace.copy": "复制日志",
  "trace.copied": "已复制",
  "trace.plan": "音乐细节完成",
  "trace.stage": "{stage} 完成",
  "trace.cache": "{stage} 前缀命中 {hit}/{candidate}",
  "trace.dit": "DiT 帧 {start}–{end}，{sampler} {steps} 步",
  "trace.dit.frames": "，计算了 {n} 帧",
  "trace.dit.text.reused": "，复用文本条件",
  "trace.dit.text.encoded": "，编码文本条件",
  "trace.decoder": "已解码帧 {start}–{end}",
  "trace.retake.seconds": "从 {seconds} 秒重新生成，种子 {seed}",
  "trace.retake.bar": "从乐谱的一个小节重新生成，种子 {seed}",
  "trace.audio_playable": "首段音频就绪",
  "trace.audio_first_render": "浏览器播放了第一个样本",
  "trace.audio_play_requested": "按下播放",
  "trace.abc_playable": "乐谱第一部分就绪",
  "trace.abc_first_render": "乐谱开始发声",
  "trace.abc_play_requested": "按下乐谱播放",

  "history.title": "曲库",
  "history.plan": "规划",
  "history.search": "搜索歌曲",
  "history.reuse": "复用输入",
  "history.reused": "已填入创作区",
  "history.empty": "还没有生成任何内容。",
  "history.none": "没有匹配的歌曲。",

  "song.title": "标题",
  "song.error": "这首歌生成失败：{message}",

  "profile.title": "性能测试",

  "score.fullscreen": "铺满窗口",
  "score.exit_fullscreen": "退出铺满窗口",
  "score.import": "导入乐谱",
  "score.roll": "钢琴卷帘",
  "score.sheet": "五线谱",
  "score.source": "ABC",
  "score.hint": "歌曲写作时乐谱会出现在这里。导入 ABC 文件即可播放或翻唱你自己的乐谱。",
  "score.apply": "应用",
  "score.play": "播放乐谱",
  "score.pause": "暂停乐谱",
  "score.position": "乐谱位置",
  "score.wait": "等待下一小节",
  "score.retake": "从这一小节重做",
  "score.audio": "生成音频",
  "score.edit": "上下拖动音符改变音高，左右拖动移动它，拖动末端改变时值；双击添加音符；按 Delete 把选中的音符变成休止符。",
  "score.too_large": "乐谱文件太大",
  "score.unparsed": "文件中没有找到乐谱（必须是 ABC 记谱文本）",
  "score.error.edit_in_source": "请在 ABC 源码中修改这个和弦、连音或装饰音",
  "score.error.no_abcjs": "没有安装五线谱组件",
  "score.error.not_generated": "从某一小节重做需要保持生成时的乐谱",
  "score.error.no_prefix": "这个位置之前没有可以接着写的完整小节",

  "library.upload": "上传音频",
  "library.uploaded": "已上传",
  "library.uploading": "正在上传 {name}…",
  "library.workspace": "工作区",
  "library.default_workspace": "我的歌曲",
  "library.manage": "工作区和歌单",
  "library.new_workspace": "新建工作区",
  "library.rename_workspace": "重命名工作区",
  "library.delete_workspace": "删除工作区",
  "library.new_playlist": "新建歌单",
  "library.rename_playlist": "重命名歌单",
  "library.delete_playlist": "删除歌单",
  "library.name": "名称",
  "library.save": "保存",
  "library.playlist": "歌单",
  "library.all_songs": "全部歌曲",
  "library.sort": "排序",
  "library.sort.newest": "最新在前",
  "library.sort.oldest": "最早在前",
  "library.sort.liked": "喜欢的在前",
  "library.view": "视图",
  "library.view.list": "列表",
  "library.view.grid": "封面",

  "song.caption.placeholder": "描述这首歌",
  "song.lyrics.placeholder": "添加歌词",
  "song.saved": "已保存",
  "song.make_cover": "翻唱或乐谱",
  "song.make_cover.title": "显示这首歌的乐谱，没有时先转写",
  "song.like": "喜欢",
  "song.dislike": "不喜欢",
  "song.cover": "更换封面",
  "song.delete": "删除",
  "song.cancel": "取消",
  "song.delete_confirm": "要从曲库中永久删除“{name}”及其文件吗？此操作无法撤销。",
  "song.playlists": "歌单",
  "song.no_playlists": "还没有歌单。可以在曲库的 ⋯ 中新建。",
  "song.copy": "复制",
  "song.copied": "已复制",

  "reference.label": "参考歌曲",
  "reference.empty": "把曲库中的歌曲拖到这里来翻唱",
  "reference.clear": "移除参考歌曲",
  "reference.audio": "直接翻唱原始音频，无需转写。",
  "reference.ready": "它的乐谱已就绪（{seconds} 秒）。写好描述和歌词，按“生成”即可翻唱。",
  "reference.voice": "人声旋律",
  "reference.voiceKeep": "保持原样",
  "reference.voiceUp": "人声升高八度",
  "reference.voiceUpFourth": "整体升高四度",
  "reference.voiceDown": "人声降低八度",
  "reference.voiceDownFourth": "整体降低四度",

  "cover.transcribing": "正在把歌曲转成乐谱，通常需要十秒到一分钟…",
  "cover.ready": "SheetSage2 已写好乐谱（用时 {took} 秒），在下方的乐谱面板中。把曲库中的这首歌拖到“参考歌曲”即可翻唱。",
  "cover.own": "这是这首歌自己的乐谱，在下方的乐谱面板中。把曲库中的这首歌拖到“参考歌曲”即可翻唱。",
  "cover.setup.close": "关闭",
  "cover.setup.title": "安装 SheetSage2",
  "cover.setup.intro": "要把上传的或只有音频的歌曲转成乐谱，需要乐谱转写插件 SheetSage2。最快的方式是一条命令：",
  "cover.setup.manual": "或者手动安装",
  "cover.setup.access": "在模型仓库上申请插件两个受限模型的访问权限。",
  "cover.setup.download": "把两个模型下载到同一个文件夹（约 2.7 GB）。",
  "cover.setup.env": "在其中用插件的依赖创建 Python 3.10 或 3.11 环境。",
  "cover.setup.cuda": "在这台电脑上安装 FFmpeg。",
  "cover.setup.folder": "插件文件夹",
  "cover.setup.folder.placeholder": "/path/to/sheetsage2",
  "cover.setup.check": "检查",
  "cover.setup.checking": "正在检查；第一次可能需要几十秒…",
  "cover.setup.licence": "插件的模型权重仅可用于非商业用途。",

  "nudge.star.song": "喜欢听到的吗？在 GitHub 上给 Brevix 点个星吧。",
  "nudge.star.like": "很高兴你喜欢这首。在 GitHub 上点个星，能让更多人找到 Brevix。",
  "nudge.star.go": "在 GitHub 上点星",
  "nudge.online.dislike": "不满意这首吗？Brevix 是本地版；在线的 Tunewick v1 效果更好。",
  "nudge.online.go": "试试 tunewick.app",
  "nudge.later": "以后再说",
  "nudge.never": "不再提示",

  "prompts.open": "提示词库",
  "prompts.title": "提示词库",
  "prompts.save": "保存为提示词",
  "prompts.save_song": "保存这首歌的提示词",
  "prompts.saved": "已保存到我的提示词",
  "prompts.random": "随机抽一条并关闭",
  "prompts.close": "关闭",
  "prompts.source": "来源",
  "prompts.examples": "示例",
  "prompts.mine": "我的提示词",
  "prompts.search": "搜索提示词",
  "prompts.all_languages": "全部语言",
  "prompts.all_sources": "全部合集",
  "prompts.all_styles": "全部风格",
  "prompts.instrumental": "纯音乐",
  "prompts.count": "{n}",
  "prompts.use": "使用",
  "prompts.no_lyrics": "没有歌词",
  "prompts.name": "名称",
  "prompts.language_code": "语言代码",
  "prompts.style": "风格",
  "prompts.save_changes": "保存修改",
  "prompts.delete": "删除",
  "prompts.delete_confirm": "要删除提示词“{name}”吗？",
  "prompts.empty": "没有符合这些筛选条件的提示词",
  "prompts.empty_mine": "还没有保存任何提示词。用“创作”或歌曲上的书签按钮保存一条",

  "task.tts": "语音",
  "task.sfx": "音效",
  "task.text": "文本",
  "task.effect": "效果",
  "settings.official": "官方",

  "error.request": "请求失败（{status}）",
  "error.reconnect": "{message}，正在重新连接",
  "list.separator": "、",
};

// The service's English messages that the Chinese page shows in Chinese; a
// "{name}" part matches any text, which is itself translated when it is a
// message of its own.
const ZH_SERVER = {
  "The models are warming up": "模型正在预热",
  "Model warmup failed; check the service log and restart": "模型预热失败；请查看服务日志并重启",
  "Pause or stop the current generation first": "请先暂停或停止当前的生成",
  "Pause the running version first": "请先暂停正在运行的版本",
  "Only a paused version can resume": "只有已暂停的版本可以继续",
  "Choose BF16, 8-bit or 4-bit": "请选择 BF16、8 位或 4 位",
  "This service cannot change the model precision": "此服务无法更改模型精度",
  "Initialize the model at BF16 before resuming this version": "继续此版本前，请以 BF16 初始化模型",
  "Initialize the model at 8-bit before resuming this version": "继续此版本前，请以 8 位初始化模型",
  "Initialize the model at 4-bit before resuming this version": "继续此版本前，请以 4 位初始化模型",
  "DiT steps must be an integer from 1 to 100": "DiT 步数必须是 1 到 100 的整数",
  "DiT guidance scale must be between 1 and 20": "DiT 引导强度必须在 1 到 20 之间",
  "The selected bars are not a complete prefix of the original score": "所选小节不是原乐谱的完整前缀",
  "The selected bars cannot be tokenized without loss": "所选小节无法无损地转为词元",
  "The score was not closed; complete bars were kept": "乐谱没有收尾；已保留完整的小节",
  "The score has no complete bar": "乐谱没有完整的小节",
  "The models directory must contain the lm, dit and decoder folders": "模型目录必须包含 lm、dit 和 decoder 文件夹",
  "A song is being generated; change the directories when it has finished": "正在生成歌曲；请在完成后再更改目录",
  "The score has no playable bar": "乐谱没有可播放的小节",
  "The language model did not close the plan": "语言模型没有完成规划",
  "The language model emitted no music tokens": "语言模型没有输出音乐词元",
  "The upstream service is unreachable": "无法连接上游服务",
  "Set the core loop depth to {previous} before resuming this version": "继续此版本前，请将核心循环深度设为 {previous}",
  "Load the resident models before generating": "生成前请先加载常驻模型",
  "Service is shutting down": "服务正在关闭",
  "A performance profile is running": "正在进行性能测试",
  "Model device is busy": "模型设备正忙",
  "Wait for queued songs to finish before changing loop depth": "请等排队的歌曲完成后再更改循环深度",
  "The audio file must be smaller than 300 MB": "音频文件必须小于 300 MB",
  "This audio format needs FFmpeg; install it, or upload WAV, FLAC or MP3": "此音频格式需要 FFmpeg；请安装它，或上传 WAV、FLAC 或 MP3",
  "The file could not be read as audio": "无法将该文件读取为音频",
  "The audio file is empty": "音频文件为空",
  "No Python environment at {python}; create it as the guide shows": "{python} 处没有 Python 环境；请按指南创建",
  "Missing {items}": "缺少 {items}",
  "SheetSage2 did not start": "SheetSage2 未能启动",
  "This version has no audio yet": "此版本还没有音频",
  "Track playback requires a completed or stopped session": "只有已完成或已停止的版本才能按成品播放",
  "Wait until the song has finished": "请等歌曲完成",
  "Install SheetSage2 first": "请先安装 SheetSage2",
  "unknown session or range": "未知的版本或范围",
  "Only an uploaded song's description and lyrics can be changed": "只能修改上传歌曲的描述和歌词",
  "The description and lyrics must fit 4096 characters together": "描述和歌词合计不能超过 4096 个字符",
  "caption is required and combined text must fit 4096 characters": "必须填写描述，且合计文本不能超过 4096 个字符",
  "The musical score needs a K: header and at least one complete bar": "乐谱需要 K: 标头和至少一个完整小节",
  "Service or engine interrupted; execution was not replayed": "服务或引擎中断；未重新执行",
  "Model executor is unavailable; restart the service": "模型执行器不可用；请重启服务",
  "Model executor disconnected": "模型执行器已断开",
  "Models are not ready": "模型尚未就绪",
  "DiT condition preparation: {error}": "DiT 条件准备：{error}",
  "Wait for the service to finish starting before profiling": "请等服务启动完成后再测速",
  "Wait for queued songs to finish before profiling": "请等排队的歌曲完成后再测速",
  "That profile is no longer running": "该性能测试已不在运行",
  "No saved performance report": "没有已保存的性能报告",
  "Service exited during the benchmark": "服务在性能测试期间退出",
  "Could not restore the resident models; check the service log": "无法恢复常驻模型；请查看服务日志",
  "Benchmark process exited before finishing; check the service log": "性能测试进程提前退出；请查看服务日志",
  "Stopped by user": "已被用户停止",
  "OOM in group {n} ({stage})": "第 {n} 组内存不足（{stage}）",
  "Worker supports AR concurrency ≤ {n}": "工作进程支持的自回归并发数 ≤ {n}",
  "Configuration failed in group {n} ({stage})": "第 {n} 组配置失败（{stage}）",
  "Warmup produced no audio": "预热没有产生音频",
};

// The page's own English error texts, raised by the score editor and the
// audio stream, each shown through its label key.
export const CLIENT_MESSAGES = {
  "Change this chord, tuplet or ornament in the ABC source": "score.error.edit_in_source",
  "The staff notation component is not installed": "score.error.no_abcjs",
  "Redoing from a bar needs the score as it was generated": "score.error.not_generated",
  "There is no complete bar to continue from at this position": "score.error.no_prefix",
  "The audio samples are not continuous": "player.error.gap",
};
for (const [message, key] of Object.entries(CLIENT_MESSAGES)) EN[key] = message;

const NAMES = globalThis.LANGUAGE_NAMES || { en: "English", zh: "简体中文" };
export const languageNames = NAMES;
export const languages = Object.keys(NAMES);

export const TEXT = { en: EN, zh: ZH, ...translations };
export const SERVER_TEXT = { zh: ZH_SERVER, ...serverTranslations };

export let language = chooseLanguage();

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null;
  }
}

// The desktop hands its choice over once as `lang=<code>`; the parameter
// leaves the address at once so that a reload does not undo a later choice.
function chooseLanguage() {
  const location = globalThis.location;
  if (location && location.search) {
    const url = new URL(location.href);
    if (url.searchParams.has("lang")) {
      const asked = url.searchParams.get("lang");
      url.searchParams.delete("lang");
      try {
        globalThis.history.replaceState(globalThis.history.state, "", url.pathname + url.search + url.hash);
      } catch {
        // An address that cannot be rewritten keeps the parameter; the choice still applies.
      }
      if (languages.includes(asked)) {
        try {
          storage()?.setItem("language", asked);
        } catch {
          // Without storage the choice lasts as long as the page.
        }
        return asked;
      }
    }
  }
  if (typeof globalThis.preferredLanguage === "function") return globalThis.preferredLanguage(languages, "language");
  return "en";
}

// The text of `key` in the current language, else in English, else the key;
// each "{name}" becomes values[name], or nothing when it is not given.
export function t(key, values = {}) {
  const text = TEXT[language]?.[key] ?? EN[key] ?? key;
  return fill(text, values);
}

function fill(text, values) {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name) => (values && values[name] != null ? String(values[name]) : ""));
}

// Fills the markup's texts below `root`: data-i18n (with data-i18n-values)
// and data-i18n-attr ("attribute:key;attribute:key").
export function applyStatic(root = globalThis.document) {
  const doc = globalThis.document;
  if (!doc || !root) return;
  if (root === doc) {
    doc.documentElement.lang = language === "zh" ? "zh-CN" : language;
    doc.documentElement.dir = language === "ar" ? "rtl" : "ltr";
    doc.title = t("page.title");
  }
  for (const element of root.querySelectorAll("[data-i18n]")) {
    let values = {};
    if (element.dataset.i18nValues) {
      try {
        values = JSON.parse(element.dataset.i18nValues);
      } catch {
        values = {};
      }
    }
    element.textContent = t(element.dataset.i18n, values);
  }
  for (const element of root.querySelectorAll("[data-i18n-attr]")) {
    for (const pair of element.dataset.i18nAttr.split(";")) {
      const split = pair.indexOf(":");
      if (split > 0) element.setAttribute(pair.slice(0, split).trim(), t(pair.slice(split + 1).trim()));
    }
  }
}

export function setLanguage(code) {
  if (!languages.includes(code)) return;
  language = code;
  try {
    storage()?.setItem("language", code);
  } catch {
    // Without storage the choice lasts as long as the page.
  }
  applyStatic();
}

const compiled = new Map();

// A template's `{name}` parts each match the shortest non-empty text, across
// line breaks; everything else matches itself, and the whole message must match.
function compile(template) {
  let pattern = compiled.get(template);
  if (pattern) return pattern;
  const names = [];
  const source = template
    .split(/(\{[A-Za-z0-9_]+\})/)
    .map((part) => {
      const name = /^\{([A-Za-z0-9_]+)\}$/.exec(part);
      if (name) {
        names.push(name[1]);
        return "([\\s\\S]+?)";
      }
      return part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    })
    .join("");
  pattern = { regex: new RegExp(`^${source}$`), names };
  compiled.set(template, pattern);
  return pattern;
}

// The current language's text for an English message of the service or of
// the page itself; a message nobody knows is shown as it came.
export function serverText(message) {
  if (message == null) return "";
  const text = String(message);
  if (CLIENT_MESSAGES[text]) return t(CLIENT_MESSAGES[text]);
  const table = SERVER_TEXT[language];
  if (!table) return text;
  if (Object.hasOwn(table, text)) return table[text];
  for (const [template, translated] of Object.entries(table)) {
    if (!template.includes("{")) continue;
    const { regex, names } = compile(template);
    const match = regex.exec(text);
    if (!match) continue;
    const values = {};
    names.forEach((name, i) => {
      const part = match[i + 1];
      values[name] = Object.hasOwn(table, part) ? table[part] : part;
    });
    return fill(translated, values);
  }
  return text;
}
