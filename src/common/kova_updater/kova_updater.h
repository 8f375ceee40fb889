// Reader of the update information XML. Navigation calls chain: each selects
// a node below the current one and returns the reader; a step that finds
// nothing leaves no current node, so every later step finds nothing too.
// Element names and attribute values compare without regard to case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

class kova_updater {
public:
    // Parses `text` as the document. False (and an empty document) when it is not XML.
    bool load_xml(const std::string& text);

    // Starts at the root, which must be `tandri`: its `tandri_update_info`
    // child whose `update_info_version` equals `version`.
    kova_updater& tandri_update_info(const std::string& version);
    // The `info` child whose `os` equals `os`.
    kova_updater& info(const std::string& os);
    // The first `os_version` child whose `from`/`to` range (both optional,
    // inclusive) contains `version` (major.minor).
    kova_updater& os_version(const std::string& version);
    kova_updater& package();
    kova_updater& update_summary();
    kova_updater& korean();
    kova_updater& english();
    kova_updater& japanese();

    // Texts of the current node's child of that name; none when missing.
    std::optional<std::string> version() const;
    std::optional<std::string> location() const;
    std::optional<std::string> sha256() const;
    // The texts of every `summary` child; none when there is not one.
    std::optional<std::vector<std::string>> summary() const;

private:
    kova_updater& select(const char* name, const char* attribute = nullptr, const std::string& value = "");
    std::optional<std::string> child_text(const char* name) const;

    pugi::xml_document xmlDoc;
    pugi::xml_node _node;
};
