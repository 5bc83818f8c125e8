// libFuzzer target for the message body decoder: arbitrary bytes go to
// decode, classNames, the byte scan and the restricted typed-stream reader.
// A crash, a sanitizer report or a text that is not valid UTF-8 is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "exhibit-engine/readers/AttributedBodyDecoder.h"
#include "platform/Text.h"

using namespace courtleaf;

namespace {

void check(const std::optional<std::string>& text) {
    if (text && !platform::text::isValidUTF8(*text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes blob(data, size);
    check(AttributedBodyDecoder::decode(blob));
    check(AttributedBodyDecoder::scannedText(blob));
    check(CLSafeUnarchiver::unarchiveObjectWithData(blob));
    (void)AttributedBodyDecoder::classNames(blob);
    // The same bytes behind a stream header, so that the typed-stream reader sees them.
    std::vector<std::uint8_t> framed = AttributedBodyDecoder::streamHeader();
    framed.insert(framed.end(), data, data + size);
    check(CLSafeUnarchiver::unarchiveObjectWithData({framed.data(), framed.size()}));
    check(AttributedBodyDecoder::decode({framed.data(), framed.size()}));
    return 0;
}
