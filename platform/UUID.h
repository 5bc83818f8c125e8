#pragma once

#include <string>

namespace platform {

// A new random UUID in its standard 36-character text, upper-case hexadecimal
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string newUUIDString();

}  // namespace platform
