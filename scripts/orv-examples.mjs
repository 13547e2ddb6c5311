#!/usr/bin/env node
// Writes data/orv-examples.json, the example prompts the studio page offers
// for the Orvane families, from the phrase tables below. The texts are the
// project's own; the output is the same on every run (a seeded generator
// picks the phrases), so the file only changes when this script does.
//
//   node scripts/orv-examples.mjs [OUT]
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// A small linear congruential generator: reproducible, good enough for
// choosing phrases.
function generator(seed) {
  let value = seed >>> 0;
  const next = () => {
    value = (Math.imul(value, 1664525) + 1013904223) >>> 0;
    return value / 2 ** 32;
  };
  return {
    pick: (list) => list[Math.floor(next() * list.length)],
    int: (low, high) => low + Math.floor(next() * (high - low + 1)),
    shuffle(list) {
      const out = [...list];
      for (let i = out.length - 1; i > 0; i--) {
        const j = Math.floor(next() * (i + 1));
        [out[i], out[j]] = [out[j], out[i]];
      }
      return out;
    },
  };
}

const LANGUAGE_COUNTS = { en: 122, zh: 108, ja: 59, ko: 45, instrumental: 32, fr: 30, de: 26, es: 4, it: 3, pt: 2, ru: 2, id: 2, vi: 1, th: 1 };

const LANGUAGE_NAMES = {
  en: "English", zh: "Mandarin Chinese", ja: "Japanese", ko: "Korean", fr: "French", de: "German", es: "Spanish",
  it: "Italian", pt: "Portuguese", ru: "Russian", id: "Indonesian", vi: "Vietnamese", th: "Thai",
};

// Family → styles and the instruments that suit them.
const FAMILIES = {
  "Hip Hop": { styles: ["boom bap", "trap", "lo-fi hip hop", "jazz rap"], instruments: ["punchy 808s", "vinyl crackle", "a chopped soul sample", "crisp hi-hats", "a deep sub bass"] },
  Rock: { styles: ["indie rock", "garage rock", "arena rock", "post-rock"], instruments: ["overdriven guitars", "a driving bass line", "live drums", "a ringing lead guitar", "tambourine"] },
  Pop: { styles: ["synth-pop", "dance-pop", "bedroom pop", "ballad pop"], instruments: ["bright synth pads", "a four-on-the-floor kick", "plucked guitar", "handclaps", "warm electric piano"] },
  Electronic: { styles: ["deep house", "synthwave", "downtempo", "electro"], instruments: ["analog arpeggios", "a rolling bass", "side-chained pads", "glitchy percussion", "a vocoder hook"] },
  Dance: { styles: ["eurodance", "disco", "nu-disco", "big room"], instruments: ["a pumping kick drum", "disco strings", "a slap bass riff", "rising white-noise sweeps", "open hi-hats"] },
  "R&B": { styles: ["neo-soul", "contemporary R&B", "slow jam", "quiet storm"], instruments: ["Rhodes chords", "a finger-snapped groove", "lush backing vocals", "a round bass guitar", "soft strings"] },
  Folk: { styles: ["indie folk", "chamber folk", "folk ballad", "campfire folk"], instruments: ["fingerpicked acoustic guitar", "a soft harmonica", "upright bass", "mandolin", "a brushed snare"] },
  "Classical Music": { styles: ["string quartet", "romantic piano", "chamber orchestra", "baroque"], instruments: ["a solo cello", "grand piano", "pizzicato strings", "a clarinet line", "a harpsichord"] },
  Punk: { styles: ["pop punk", "hardcore punk", "skate punk", "post-punk"], instruments: ["fast power chords", "a pounding snare", "gang vocals", "a buzzing bass", "crash cymbals"] },
  Metal: { styles: ["power metal", "doom metal", "melodic death metal", "symphonic metal"], instruments: ["down-tuned rhythm guitars", "double kick drums", "a choir pad", "a shredding solo", "a growling bass"] },
  Jazz: { styles: ["bebop", "cool jazz", "jazz ballad", "swing"], instruments: ["a walking upright bass", "brushed drums", "a muted trumpet", "a tenor saxophone", "piano comping"] },
  "Reggae / Ska / Dancehall": { styles: ["roots reggae", "ska", "dancehall", "dub"], instruments: ["offbeat guitar skanks", "a heavy bass line", "a horn section", "a one-drop rhythm", "spring reverb"] },
  Country: { styles: ["country ballad", "honky-tonk", "americana", "bluegrass"], instruments: ["pedal steel guitar", "a fiddle", "banjo rolls", "acoustic guitar", "a shuffle beat"] },
  Ambient: { styles: ["drone ambient", "space ambient", "field-recording ambient", "ambient piano"], instruments: ["slow evolving pads", "distant bells", "granular textures", "soft piano notes", "a low drone"] },
  Blues: { styles: ["delta blues", "electric blues", "slow blues", "blues rock"], instruments: ["a slide guitar", "a harmonica", "a shuffle groove", "a Hammond organ", "a stand-up bass"] },
};
// Rows with a family: the first 313 of the shuffled order, spread over all 15.
const FAMILY_ROWS = 313;

const MOODS = ["warm", "melancholic", "euphoric", "dreamy", "gritty", "playful", "tender", "restless", "hopeful", "nocturnal", "sun-drenched", "brooding"];
const VOICES = ["a clear female lead", "a husky male voice", "a soft female whisper", "a bright boy-band style trio", "a powerful male tenor", "a breathy female alto", "a raspy male baritone", "a duet of two close voices"];
const SHAPES = [
  "The verses stay sparse and the chorus opens up wide.",
  "A quiet intro grows into a full final chorus.",
  "A half-time bridge drops everything but the voice.",
  "The last chorus repeats with a key change.",
  "It ends on a long fade with the hook sung once more.",
  "The mix is close and intimate, with little reverb.",
  "Layered harmonies answer the lead in the chorus.",
];
const PLACES = ["a rainy city night", "an empty beach at dawn", "a long drive home", "a crowded summer festival", "a quiet winter morning", "a rooftop party", "a small kitchen at midnight", "a train crossing the mountains"];

// Four short lines per language and section; the lyrics repeat the chorus as
// songs do.
const LINES = {
  en: {
    verse: ["Streetlights hum a song I used to know", "I kept your letters in a paper box", "The river runs the way it always ran", "We painted stars across the ceiling", "My shadow walks a little slower now", "The radio plays while the kettle sings"],
    chorus: ["Stay with me until the morning light", "Turn it up and let the night begin", "We are the echo, we are the flame", "Hold on, the tide is coming in"],
  },
  zh: {
    verse: ["街灯把影子拉得很长", "你留下的信还在抽屉里", "河水还是那样慢慢流淌", "我们在屋顶上数着星星", "风吹过窗台带来花香", "雨落在伞上轻轻地响"],
    chorus: ["陪我走到天亮", "让今夜的歌声飞翔", "我们是火光也是回响", "别放手潮水正在上涨"],
  },
  ja: {
    verse: ["街の灯りが優しく揺れる", "君の手紙をまだ持っている", "川はいつものように流れて", "屋上で星を数えた夜", "風が窓辺に花を運ぶ", "傘に落ちる雨の音"],
    chorus: ["朝が来るまでそばにいて", "今夜の歌を空へ放とう", "僕らは光、僕らは響き", "手を離さないで"],
  },
  ko: {
    verse: ["가로등 불빛이 길게 늘어져", "너의 편지를 아직 간직해", "강물은 늘 그렇게 흘러가", "옥상에서 별을 세던 밤", "바람이 창가에 꽃향기를 실어", "우산 위로 빗소리가 내려"],
    chorus: ["아침이 올 때까지 내 곁에", "오늘 밤 노래를 하늘로", "우린 불꽃이고 메아리야", "손을 놓지 마"],
  },
  fr: {
    verse: ["Les réverbères chantent doucement", "J'ai gardé tes lettres dans une boîte", "La rivière coule comme avant", "On comptait les étoiles sur le toit", "Le vent apporte l'odeur des fleurs", "La pluie danse sur mon parapluie"],
    chorus: ["Reste avec moi jusqu'au matin", "Que la nuit commence enfin", "Nous sommes l'écho et la flamme", "Ne lâche pas ma main"],
  },
  de: {
    verse: ["Die Laternen summen leise", "Ich bewahre deine Briefe auf", "Der Fluss fließt wie er immer floss", "Wir zählten Sterne auf dem Dach", "Der Wind trägt Blumenduft herein", "Der Regen tanzt auf meinem Schirm"],
    chorus: ["Bleib bei mir bis zum Morgenlicht", "Lass die Nacht beginnen", "Wir sind das Echo und die Glut", "Lass meine Hand nicht los"],
  },
  es: {
    verse: ["Las farolas cantan en voz baja", "Guardo tus cartas en una caja", "El río corre como siempre", "Contamos estrellas en la azotea"],
    chorus: ["Quédate conmigo hasta el amanecer", "Que empiece la noche", "Somos el eco y la llama", "No sueltes mi mano"],
  },
  it: {
    verse: ["I lampioni cantano piano", "Tengo le tue lettere in una scatola", "Il fiume scorre come sempre", "Contavamo stelle sul tetto"],
    chorus: ["Resta con me fino al mattino", "Che la notte cominci", "Siamo l'eco e la fiamma", "Non lasciare la mia mano"],
  },
  pt: {
    verse: ["Os postes cantam baixinho", "Guardo tuas cartas numa caixa", "O rio corre como sempre", "Contamos estrelas no telhado"],
    chorus: ["Fica comigo até o amanhecer", "Que a noite comece", "Somos o eco e a chama", "Não solta a minha mão"],
  },
  ru: {
    verse: ["Фонари поют тихонько", "Я храню твои письма в коробке", "Река течёт как прежде", "Мы считали звёзды на крыше"],
    chorus: ["Останься со мной до рассвета", "Пусть начнётся эта ночь", "Мы эхо и мы пламя", "Не отпускай мою руку"],
  },
  id: {
    verse: ["Lampu jalan bernyanyi pelan", "Suratmu masih kusimpan", "Sungai mengalir seperti dulu", "Kita menghitung bintang di atap"],
    chorus: ["Tetaplah bersamaku sampai pagi", "Biarkan malam dimulai", "Kita gema dan kita api", "Jangan lepaskan tanganku"],
  },
  vi: {
    verse: ["Đèn đường hát khe khẽ", "Anh vẫn giữ những lá thư", "Dòng sông vẫn trôi như xưa", "Ta đếm sao trên mái nhà"],
    chorus: ["Ở lại bên anh đến sáng", "Để đêm nay bắt đầu", "Ta là tiếng vang và ngọn lửa", "Đừng buông tay anh"],
  },
  th: {
    verse: ["ไฟถนนร้องเพลงเบาๆ", "ฉันยังเก็บจดหมายของเธอ", "แม่น้ำยังไหลเหมือนเดิม", "เรานับดาวบนหลังคา"],
    chorus: ["อยู่กับฉันจนถึงเช้า", "ให้คืนนี้เริ่มต้น", "เราคือเสียงสะท้อนและเปลวไฟ", "อย่าปล่อยมือฉัน"],
  },
};

function lyrics(random, language) {
  if (language === "instrumental") return "[instrumental]";
  const bank = LINES[language];
  const verse = () => random.shuffle(bank.verse).slice(0, 2);
  const chorus = random.shuffle(bank.chorus).slice(0, 2);
  const sections = [["[verse]", ...verse()], ["[chorus]", ...chorus], ["[verse]", ...verse()], ["[chorus]", ...chorus]];
  if (random.int(0, 1)) sections.push(["[bridge]", random.pick(bank.verse)], ["[chorus]", ...chorus]);
  return sections.map((lines) => lines.join("\n")).join("\n\n");
}

function singing(random, language) {
  return language === "instrumental" ? "Instrumental, no vocals" : `Sung in ${LANGUAGE_NAMES[language]} by ${random.pick(VOICES)}`;
}

function fullCaption(random, family, language) {
  const kind = FAMILIES[family] ?? { styles: ["song"], instruments: ["piano", "strings", "soft drums", "bass", "guitar"] };
  const [a, b, c] = random.shuffle(kind.instruments);
  const mood = random.pick(MOODS);
  const style = random.pick(kind.styles);
  const bpm = random.int(68, 176);
  return `${mood[0].toUpperCase()}${mood.slice(1)} ${style} with ${a}, ${b} and ${c}. ${singing(random, language)}, around ${bpm} BPM. ${random.pick(SHAPES)}`;
}

function shortCaption(random, family, language) {
  const style = family ? `${random.pick(FAMILIES[family].styles)} song` : random.pick(["song", "tune", "track"]);
  const voice = language === "instrumental" ? "instrumental" : `in ${LANGUAGE_NAMES[language]}`;
  return `a ${random.pick(MOODS)} ${style} about ${random.pick(PLACES)}, ${voice}`;
}

export function orvExamples() {
  const random = generator(0x0c15);
  const languages = random.shuffle(Object.entries(LANGUAGE_COUNTS).flatMap(([code, count]) => Array(count).fill(code)));
  const names = Object.keys(FAMILIES);
  // Every family at least 8 times, the rest at random; the rows that get one
  // are chosen at random too.
  const families = random.shuffle([...names.flatMap((name) => Array(8).fill(name)), ...Array.from({ length: FAMILY_ROWS - 8 * names.length }, () => random.pick(names))]);
  const withFamily = new Set(random.shuffle([...languages.keys()]).slice(0, FAMILY_ROWS));
  let nextFamily = 0;
  const rows = [];
  const add = (id, collection, full, withLyrics) => {
    const index = rows.length;
    const language = languages[index];
    const family = withFamily.has(index) ? families[nextFamily++] : undefined;
    const caption = full ? fullCaption(random, family, language) : shortCaption(random, family, language);
    rows.push({ id, collection, language, ...(family ? { family } : {}), caption, lyrics: withLyrics ? lyrics(random, language) : "" });
  };
  let stamp = Date.UTC(2025, 2, 3, 9, 14, 5);
  for (let i = 0; i < 37; i++) {
    stamp += random.int(40, 9000) * 1000;
    const time = new Date(stamp).toISOString().replace(/[-:T]/g, "").slice(0, 14);
    add(`orv10-output_${time}_0_input_params`, "Orvane 1.0", true, true);
  }
  const number = (i) => String(i).padStart(2, "0");
  for (let i = 0; i < 200; i++) add(`orv15-text2music-example_${number(i)}`, "Orvane 1.5", true, true);
  for (let i = 0; i < 200; i++) add(`orv15-simple_mode-example_${number(i)}`, "Orvane 1.5", false, false);
  return rows;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2] ?? path.join(ROOT, "data", "orv-examples.json");
  await writeFile(out, `${JSON.stringify(orvExamples(), null, 2)}\n`);
  console.log(`wrote ${out}`);
}
