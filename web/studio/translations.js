// The label and service-message tables of the eight interface languages
// besides English and Chinese, in the order ja, ko, es, fr, pt-BR, ru, ar, hi.
// A key a table lacks is shown in English.
export const translations = { ja: {}, ko: {}, es: {}, fr: {}, "pt-BR": {}, ru: {}, ar: {}, hi: {} };

export const serverTranslations = { ja: {}, ko: {}, es: {}, fr: {}, "pt-BR": {}, ru: {}, ar: {}, hi: {} };
