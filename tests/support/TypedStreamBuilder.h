#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Message bodies as the Messages app archives them (`attributedBody`): the
// typed-stream format of an attributed string. Blobs are byte strings.
//
// Layout of attributedString("hi"), as the app writes it:
//   04 0B "streamtyped" 81 E8 03            header, system version 1000
//   84 01 "@"                                type of the root: an object
//   84 84 84 19 "NSMutableAttributedString" 00   new object, new class, its name, version 0
//      84 84 12 "NSAttributedString" 00  84 84 08 "NSObject" 00  85   superclasses, nil
//   92 84 84 84 0F "NSMutableString" 01 84 84 08 "NSString" 01 95     "@": the string object
//      84 01 "+" <length> <UTF-8 bytes> 86                          its byte run, end
//   84 02 "iI" 01 <length in characters>                            one attribute run
//   92 84 84 84 0C "NSDictionary" 00 95 84 01 "i" 01                a dictionary of one entry
//      92 84 98 98 1D "__kIMMessagePartAttributeName" 86            key (an NSString)
//      92 84 84 84 08 "NSNumber" 00 84 84 07 "NSValue" 00 95 84 01 "*" 84 9B 9B 00 86   value 0
//   86 86                                                           end of dictionary, of root
// Lengths: a byte below 0x80, else 0x81 and 2 bytes or 0x82 and 4 bytes, little-endian.
namespace testsupport::typedstream {

// A length as the format writes it (1, 3 or 5 bytes).
std::string length(std::size_t n);

struct Options {
    bool mutableRoot = true;          // NSMutableAttributedString, else NSAttributedString
    bool mutableString = true;        // NSMutableString, else NSString
    bool attributes = true;           // the attribute run and its dictionary
    std::string extraClass;           // a further class name inside the dictionary value (e.g. "NSFont")
    bool trailingEnd = true;          // end with 0x86
};

// A well-formed archived attributed string holding `text` (UTF-8 bytes).
std::string attributedString(std::string_view text, const Options& options = {});
// An archive whose root is a plain NSString.
std::string plainString(std::string_view text);
// "NSString", then `gap` filler bytes, then 01 2B, the length and the bytes.
std::string scanOnly(std::string_view text, std::size_t gap = 1);

}  // namespace testsupport::typedstream
