/*
 * Keeps process-wide Korean and English text tables read from a plist file and looks up texts by
 * code. load_file parses the file; set_string_table keeps only the string values of its "korean"
 * and "english" dictionaries and clears the current choice, so set_language must follow before the
 * single-argument code overloads find anything. Every lookup trims the text, turns literal
 * backslash-n into a newline and optionally swaps one substring. Tables are shared_ptrs to const
 * maps, so a lookup keeps the map it started with even if the state is replaced.
 */
#include "kova_string_table.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "kova_logger.h"

const char* const KOVA_PLACEHOLDER_PRODUCT_NAME = "([PRODUCT_NAME])";
const char* const KOVA_PLACEHOLDER_DEVICE_NAME = "([DEVICE_NAME])";

namespace {

using text_map = std::map<std::string, std::string>;

// The three process-wide references; written at launch, read on the main thread.
struct table_state {
    std::shared_ptr<const text_map> korean;
    std::shared_ptr<const text_map> english;
    std::shared_ptr<const text_map> current;
};

table_state& state() {
    static table_state tables;
    return tables;
}

// String entries of one language's dictionary; other value types are not texts and are skipped.
std::shared_ptr<const text_map> language_entries(const Plist::dictionary_type& table, const char* key) {
    auto found = table.find(key);
    if (found == table.end()) return nullptr;
    const auto* dictionary = boost::any_cast<Plist::dictionary_type>(&found->second);
    if (!dictionary) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "string table entry %s is not a dictionary", key);
        return nullptr;
    }
    auto texts = std::make_shared<text_map>();
    for (const auto& [code, value] : *dictionary) {
        if (const auto* text = boost::any_cast<Plist::string_type>(&value)) texts->emplace(code, *text);
    }
    return texts;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    // The next search starts after the inserted text, so a `to` that contains `from` is never
    // expanded again.
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

std::string trim_horizontal(const std::string& text) {
    const char* blanks = " \t";
    size_t first = text.find_first_not_of(blanks);
    // All-blank text becomes empty; only spaces and tabs are trimmed, e.g. "  Hi\t" becomes "Hi".
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string lookup(const std::shared_ptr<const text_map>& texts, const std::string& code, const std::string* from,
                   const std::string* to) {
    // A missing table or code returns the code itself, so callers see the key instead of empty
    // text.
    if (!texts) return code;
    auto found = texts->find(code);
    if (found == texts->end()) return code;
    std::string text = trim_horizontal(found->second);
    // Newline escapes are resolved before the caller's replacement, so `from` is matched against
    // the unescaped text.
    replace_all(&text, "\\n", "\n");
    if (from && to) replace_all(&text, *from, *to);
    return text;
}

std::shared_ptr<const text_map> dictionary_for(const std::string& language) {
    // Every language that is not Korean falls back to English.
    return kova_string_table::is_korean(language) ? state().korean : state().english;
}

}  // namespace

std::shared_ptr<Plist::dictionary_type> kova_string_table::load_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "cannot open string table %s", path.c_str());
        return nullptr;
    }
    // The whole file is read into memory before parsing.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto table = std::make_shared<Plist::dictionary_type>();
    try {
        // A parse failure throws and yields nullptr instead of a half-filled table.
        Plist::readPlist(bytes.data(), bytes.size(), *table);
    } catch (const std::exception& e) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "cannot read string table %s: %s", path.c_str(),
                 e.what());
        return nullptr;
    }
    return table;
}

bool kova_string_table::set_string_table(const Plist::dictionary_type* table) {
    table_state& tables = state();
    // A null table clears all three references, so every later lookup returns its code unchanged.
    if (!table) {
        tables.korean.reset();
        tables.english.reset();
        tables.current.reset();
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "failed to load string table");
        return false;
    }
    // A missing or non-dictionary entry leaves that language null, and lookups in it return codes.
    tables.korean = language_entries(*table, "korean");
    tables.english = language_entries(*table, "english");
    tables.current.reset();
    return true;
}

void kova_string_table::set_language(const std::string& language) { state().current = dictionary_for(language); }

// Matches "ko-" anywhere in the tag, so "ko-KR" is Korean but a bare "ko" is not.
bool kova_string_table::is_korean(const std::string& language) { return language.find("ko-") != std::string::npos; }

std::string kova_string_table::code(const std::string& code) { return lookup(state().current, code, nullptr, nullptr); }

std::string kova_string_table::code(const std::string& code, const std::string& language) {
    return lookup(dictionary_for(language), code, nullptr, nullptr);
}

std::string kova_string_table::code(const std::string& code, const std::string& from, const std::string& to) {
    return lookup(state().current, code, &from, &to);
}

std::string kova_string_table::code(const std::string& code, const std::string& language, const std::string& from,
                                    const std::string& to) {
    return lookup(dictionary_for(language), code, &from, &to);
}
