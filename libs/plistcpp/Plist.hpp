// Property lists: a value tree held in boost::any, written as XML or binary
// ("bplist00") and read back from either form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "PlistDate.hpp"

namespace pugi {
class xml_document;
}

namespace Plist {

// The held types a value may have. Integers may also be short, int or long,
// reals float; the readers always produce int64_t and double.
using dictionary_type = std::map<std::string, boost::any>;  // keys in ascending byte order
using array_type = std::vector<boost::any>;
using data_type = std::vector<char>;
using string_type = std::string;
using integer_type = int64_t;
using real_type = double;
using boolean_type = bool;
using date_type = Date;

// The codec's own failures. Container type errors (boost::bad_any_cast) and
// UTF-16 conversion errors (boost::locale::conv::conversion_error) travel as
// their own types; all of them derive from std::exception.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// XML property list of `value`; replaces the vector's content (no trailing NUL).
void writePlistXML(std::vector<char>& out, const boost::any& value);
void writePlistXML(std::ostream& out, const boost::any& value);
void writePlistXML(const std::string& fileName, const boost::any& value);
// Resets `document` and builds the property list in it; the caller saves it.
void writePlistXML(pugi::xml_document& document, const boost::any& value);

// Binary property list ("bplist00") of `value`; replaces the vector's content.
void writePlistBinary(std::vector<char>& out, const boost::any& value);
void writePlistBinary(std::ostream& out, const boost::any& value);
void writePlistBinary(const std::string& fileName, const boost::any& value);

// Decodes a binary list when the data starts with "bplist00", XML otherwise.
void readPlist(const char* data, std::size_t size, boost::any& message);
// As above; a top value other than a dictionary throws boost::bad_any_cast.
void readPlist(const char* data, std::size_t size, dictionary_type& message);
// Decodes everything from the stream's current position to its end.
void readPlist(std::istream& stream, boost::any& message);

// Base64 with a line feed after every 72 characters, as the XML form stores data.
void base64Encode(std::string& out, const data_type& data);
// Skips characters outside the alphabet; "=" ends the data.
data_type base64Decode(const std::string& text);

}  // namespace Plist
