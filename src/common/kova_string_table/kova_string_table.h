// The tray agent's fixed texts, looked up by six-character code in Korean or
// English. The table is an XML property list whose root holds a "korean" and
// an "english" dictionary from code to text. There is no fallback between the
// two: a code missing from the chosen dictionary (or a missing dictionary)
// shows the code itself.
#pragma once

#include <memory>
#include <string>

#include "Plist.hpp"

// Placeholders callers replace where the text asks for them.
extern const char* const KOVA_PLACEHOLDER_PRODUCT_NAME;  // "([PRODUCT_NAME])"
extern const char* const KOVA_PLACEHOLDER_DEVICE_NAME;   // "([DEVICE_NAME])"

class kova_string_table {
public:
    // Reads a property-list file as a dictionary; null (and an ERROR line)
    // when it is missing, unreadable or not a dictionary.
    static std::shared_ptr<Plist::dictionary_type> load_file(const std::string& path);

    // Keeps the table's "korean" and "english" dictionaries (a missing or
    // non-dictionary entry leaves that language empty). Null clears both,
    // logs "failed to load string table" and answers false.
    static bool set_string_table(const Plist::dictionary_type* table);
    // The Korean dictionary when `language` contains "ko-", else the English one.
    static void set_language(const std::string& language);

    // Text of `code` in the current language: trimmed of spaces and tabs at
    // both ends, every backslash-n pair a line break; the code itself when
    // there is no entry.
    static std::string code(const std::string& code);
    static std::string code(const std::string& code, const std::string& language);
    // The same with every occurrence of `from` replaced by `to` (not done when
    // the code itself is answered).
    static std::string code(const std::string& code, const std::string& from, const std::string& to);
    static std::string code(const std::string& code, const std::string& language, const std::string& from,
                            const std::string& to);

    // True when `language` selects the Korean texts.
    static bool is_korean(const std::string& language);
};
