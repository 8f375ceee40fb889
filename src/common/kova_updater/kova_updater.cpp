/*
 * Reads the update information with pugixml, keeping the parsed document and one current node.
 * load_xml replaces the document, tandri_update_info starts from its root element, and each later
 * step replaces the current node with a matching element child, so calls must follow the
 * document's nesting. The text readers look only at children of the current node and leave it in
 * place.
 */
#include "kova_updater.h"

#include <strings.h>

#include "kova_version.h"

namespace {

// Text made only of spaces, tabs, CR and LF becomes empty.
std::string trimmed(const char* text) {
    std::string value(text);
    size_t first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// strcasecmp ignores ASCII case, so an os attribute "Debian" matches "debian".
bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool same(const char* a, const std::string& b) { return strcasecmp(a, b.c_str()) == 0; }

bool in_range(const pugi::xml_node& node, const std::string& version) {
    pugi::xml_attribute from = node.attribute("from"), to = node.attribute("to");
    // Components compare as numbers, so "22.4" lies within from="20.04" to="22.04", [22,4]
    // equalling the inclusive upper bound.
    return (!from || kova_version_compare(version, from.value()) >= 0) &&
           (!to || kova_version_compare(version, to.value()) <= 0);
}

}  // namespace

bool kova_updater::load_xml(const std::string& text) {
    // Cleared first so no node of the previous document outlives its reload.
    _node = pugi::xml_node();
    pugi::xml_parse_result result = xmlDoc.load_buffer(text.data(), text.size());
    // Leaves no root element, so tandri_update_info then finds nothing.
    if (!result) xmlDoc.reset();
    return static_cast<bool>(result);
}

kova_updater& kova_updater::tandri_update_info(const std::string& version) {
    pugi::xml_node root = xmlDoc.document_element();
    _node = root && same(root.name(), "tandri") ? root : pugi::xml_node();
    return select("tandri_update_info", "update_info_version", version);
}

kova_updater& kova_updater::info(const std::string& os) { return select("info", "os", os); }

kova_updater& kova_updater::os_version(const std::string& version) {
    pugi::xml_node found;
    // The first element in document order whose range holds the version wins, even if later ranges
    // also do.
    for (pugi::xml_node child = _node.first_child(); child && !found; child = child.next_sibling())
        if (child.type() == pugi::node_element && same(child.name(), "os_version") && in_range(child, version))
            found = child;
    _node = found;
    return *this;
}

kova_updater& kova_updater::package() { return select("package"); }
kova_updater& kova_updater::update_summary() { return select("update_summary"); }
kova_updater& kova_updater::korean() { return select("korean"); }
kova_updater& kova_updater::english() { return select("english"); }
kova_updater& kova_updater::japanese() { return select("japanese"); }

std::optional<std::string> kova_updater::version() const { return child_text("version"); }
std::optional<std::string> kova_updater::location() const { return child_text("location"); }
std::optional<std::string> kova_updater::sha256() const { return child_text("sha256"); }

std::optional<std::vector<std::string>> kova_updater::summary() const {
    std::vector<std::string> lines;
    for (pugi::xml_node child = _node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && same(child.name(), "summary")) lines.push_back(trimmed(child.text().get()));
    if (lines.empty()) return std::nullopt;
    return lines;
}

// A null current node has no children, so a failed step makes every later one fail.
kova_updater& kova_updater::select(const char* name, const char* attribute, const std::string& value) {
    pugi::xml_node found;
    for (pugi::xml_node child = _node.first_child(); child && !found; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || !same(child.name(), name)) continue;
        if (!attribute || same(child.attribute(attribute).value(), value)) found = child;
    }
    _node = found;
    return *this;
}

std::optional<std::string> kova_updater::child_text(const char* name) const {
    for (pugi::xml_node child = _node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && same(child.name(), name)) return trimmed(child.text().get());
    return std::nullopt;
}
