/*
 * Maps language names to codes and codes to positions among the model's language tokens.
 * modelLanguages holds the model's own list in token order, and languageTable copies that list and
 * appends alternative names. Lookup by name therefore accepts those alternatives, while
 * languageIndex searches only the model list, so a position always refers to a real language
 * token. Both tables are function-local statics, built once on first use and returned by
 * reference. Every lookup is a linear, exact, case-sensitive scan; an unknown name falls back to
 * the default code instead of failing.
 */
#include "engine/whisper/Languages.h"

#include <algorithm>

namespace quorvel::whisper {

// Position in this list is the value languageIndex returns, so inserting or reordering entries
// shifts every later language's token. For example, "de" sits at index 2, and "yue" is last at
// index 99 of the 100 entries.
const std::vector<LanguageEntry>& modelLanguages() {
    // Multilingual checkpoints with 51865 tokens know the first 99; those with 51866 also "yue".
    static const std::vector<LanguageEntry> languages = {
        {"english", "en"},        {"chinese", "zh"},     {"german", "de"},        {"spanish", "es"},
        {"russian", "ru"},        {"korean", "ko"},      {"french", "fr"},        {"japanese", "ja"},
        {"portuguese", "pt"},     {"turkish", "tr"},     {"polish", "pl"},        {"catalan", "ca"},
        {"dutch", "nl"},          {"arabic", "ar"},      {"swedish", "sv"},       {"italian", "it"},
        {"indonesian", "id"},     {"hindi", "hi"},       {"finnish", "fi"},       {"vietnamese", "vi"},
        {"hebrew", "he"},         {"ukrainian", "uk"},   {"greek", "el"},         {"malay", "ms"},
        {"czech", "cs"},          {"romanian", "ro"},    {"danish", "da"},        {"hungarian", "hu"},
        {"tamil", "ta"},          {"norwegian", "no"},   {"thai", "th"},          {"urdu", "ur"},
        {"croatian", "hr"},       {"bulgarian", "bg"},   {"lithuanian", "lt"},    {"latin", "la"},
        {"maori", "mi"},          {"malayalam", "ml"},   {"welsh", "cy"},         {"slovak", "sk"},
        {"telugu", "te"},         {"persian", "fa"},     {"latvian", "lv"},       {"bengali", "bn"},
        {"serbian", "sr"},        {"azerbaijani", "az"}, {"slovenian", "sl"},     {"kannada", "kn"},
        {"estonian", "et"},       {"macedonian", "mk"},  {"breton", "br"},        {"basque", "eu"},
        {"icelandic", "is"},      {"armenian", "hy"},    {"nepali", "ne"},        {"mongolian", "mn"},
        {"bosnian", "bs"},        {"kazakh", "kk"},      {"albanian", "sq"},      {"swahili", "sw"},
        {"galician", "gl"},       {"marathi", "mr"},     {"punjabi", "pa"},       {"sinhala", "si"},
        {"khmer", "km"},          {"shona", "sn"},       {"yoruba", "yo"},        {"somali", "so"},
        {"afrikaans", "af"},      {"occitan", "oc"},     {"georgian", "ka"},      {"belarusian", "be"},
        {"tajik", "tg"},          {"sindhi", "sd"},      {"gujarati", "gu"},      {"amharic", "am"},
        {"yiddish", "yi"},        {"lao", "lo"},         {"uzbek", "uz"},         {"faroese", "fo"},
        {"haitian creole", "ht"}, {"pashto", "ps"},      {"turkmen", "tk"},       {"nynorsk", "nn"},
        {"maltese", "mt"},        {"sanskrit", "sa"},    {"luxembourgish", "lb"}, {"myanmar", "my"},
        {"tibetan", "bo"},        {"tagalog", "tl"},     {"malagasy", "mg"},      {"assamese", "as"},
        {"tatar", "tt"},          {"hawaiian", "haw"},   {"lingala", "ln"},       {"hausa", "ha"},
        {"bashkir", "ba"},        {"javanese", "jw"},    {"sundanese", "su"},     {"cantonese", "yue"},
    };
    return languages;
}

const std::vector<LanguageEntry>& languageTable() {
    // The immediately invoked lambda runs once under C++ static initialisation, so concurrent
    // first callers share one table.
    static const std::vector<LanguageEntry> table = [] {
        std::vector<LanguageEntry> all = modelLanguages();
        const std::vector<LanguageEntry> aliases = {
            {"burmese", "my"},       {"valencian", "ca"}, {"flemish", "nl"},   {"haitian", "ht"},
            {"letzeburgesch", "lb"}, {"pushto", "ps"},    {"panjabi", "pa"},   {"moldavian", "ro"},
            {"moldovan", "ro"},      {"sinhalese", "si"}, {"castilian", "es"}, {"mandarin", "zh"},
        };
        // Aliases go after the model entries, so the first 100 positions still mirror
        // modelLanguages, and every alias code is one the model list already contains.
        all.insert(all.end(), aliases.begin(), aliases.end());
        return all;
    }();
    return table;
}

std::string_view defaultLanguageCode() {
    return "en";
}

// The match is exact: "mandarin" returns "zh", but "Mandarin" or "mandarin " matches nothing.
std::string languageCodeFor(std::string_view name) {
    for (const auto& entry : languageTable()) {
        if (entry.name == name)
            return std::string(entry.code);
    }
    // Unknown or empty names silently return "en", so a caller cannot tell a miss from a real
    // English entry.
    return std::string(defaultLanguageCode());
}

// Only the model list is searched, and by code rather than name. For example, "yue" gives 99,
// while "xx" or an empty code gives -1.
int languageIndex(std::string_view code) {
    const auto& languages = modelLanguages();
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (languages[i].code == code)
            return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> languageNames() {
    std::vector<std::string> names;
    for (const auto& entry : languageTable())
        names.emplace_back(entry.name);
    // The sort is by byte value, and both names of an aliased language appear, for example
    // "haitian" and "haitian creole".
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quorvel::whisper
