// Whole-system runs for tests: the programs started as a user would start
// them, each with its output captured in a file of the test's folder.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include "test_process.h"

namespace kova_test {

// Parses the one JSON line the device simulator prints with --json.
boost::property_tree::ptree parse_json(const std::string& text);

}  // namespace kova_test
