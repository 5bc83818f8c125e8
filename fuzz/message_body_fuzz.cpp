// libFuzzer target for the message body decoder: arbitrary bytes go to
// decode, classNames, the byte scan and the restricted typed-stream reader.
// A crash, a sanitizer report or a text that is not valid UTF-8 is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "exhibit-engine/readers/AttributedBodyDecoder.h"
#include "platform/Text.h"
#include "support/TypedStreamBuilder.h"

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
    // Seeded mutation: the input's first two bytes choose where in a
    // well-formed archive (as the Messages app writes it) the rest is written,
    // so that the typed-stream reader is driven deep into valid structure.
    if (size >= 2) {
        static const std::string seed = testsupport::typedstream::attributedString("seed \xF0\x9F\x98\x80 text");
        std::string mutated = seed;
        const std::size_t at = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % mutated.size();
        for (std::size_t i = 2; i < size && at + i - 2 < mutated.size(); ++i) mutated[at + i - 2] = static_cast<char>(data[i]);
        const Bytes blob2(reinterpret_cast<const std::uint8_t*>(mutated.data()), mutated.size());
        check(AttributedBodyDecoder::decode(blob2));
        check(CLSafeUnarchiver::unarchiveObjectWithData(blob2));
    }
    return 0;
}
