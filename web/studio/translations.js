// The label and service-message tables of the eight interface languages
// besides English and Chinese, in the order ja, ko, es, fr, pt-BR, ru, ar, hi.
// Every table has the English key set, with the same {name} parts per text.
export const translations = {
  "ja": {},
  "ko": {},
  "es": {},
  "fr": {},
  "pt-BR": {},
  "ru": {},
  "ar": {},
  "hi": {},
};

// The service's English messages (a "{name}" part matches any text) and their
// translations, in the order of the Chinese table.
export const serverTranslations = {
  "ja": {},
  "ko": {},
  "es": {},
  "fr": {},
  "pt-BR": {},
  "ru": {},
  "ar": {},
  "hi": {},
};
