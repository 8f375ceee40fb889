#include "e2e_support.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

namespace kova_test {

boost::property_tree::ptree parse_json(const std::string& text) {
    // The JSON is the last line that starts with '{'; log lines surround it.
    size_t start = text.rfind("\n{");
    start = start == std::string::npos ? 0 : start + 1;
    std::istringstream line(text.substr(start, text.find('\n', start) - start));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(line, tree);
    return tree;
}

}  // namespace kova_test
