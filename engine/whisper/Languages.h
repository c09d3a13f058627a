#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::whisper {

struct LanguageEntry {
    std::string_view name; // lower-case English name
    std::string_view code;
};

// Languages in the order of the models' language tokens (token = start-of-transcript + 1 + index).
const std::vector<LanguageEntry>& modelLanguages();

// Every name the application may store (the model languages plus common alternative names), name -> code.
const std::vector<LanguageEntry>& languageTable();

std::string_view defaultLanguageCode();

// Code for a lower-case language name; the default code for names the table does not know.
std::string languageCodeFor(std::string_view name);

// Position of a code among the model languages, or -1.
int languageIndex(std::string_view code);

// Names of languageTable(), sorted ascending.
std::vector<std::string> languageNames();

} // namespace quorvel::whisper
