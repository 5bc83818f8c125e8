// libFuzzer target for the address book rules that read outside text: the
// stored birthday text, a birthday number and the label clean-up. The input is
// split at its first zero byte into a birthday text and a label. Any outcome
// but a value or none (a crash, a sanitizer report, a birthday of another
// shape) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "recovery-engine/stores/ContactRecord.h"

namespace {

bool digits(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
}

// "NNNN-NN-NN" or "--NN-NN".
bool birthdayShape(const std::string& text) {
    if (text.size() == 7) return text[0] == '-' && text[1] == '-' && digits(text, 2, 2) && text[4] == '-' && digits(text, 5, 2);
    return text.size() == 10 && digits(text, 0, 4) && text[4] == '-' && digits(text, 5, 2) && text[7] == '-' &&
           digits(text, 8, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string birthday = input.substr(0, split);
    const std::string label = split == std::string::npos ? std::string() : input.substr(split + 1);

    if (const auto text = vantor::ContactRules::parseBirthdayText(birthday); text && !birthdayShape(*text)) std::abort();
    double seconds = 0;
    std::memcpy(&seconds, input.data(), std::min(sizeof seconds, input.size()));
    if (const auto text = vantor::ContactRules::birthdayFromSeconds(seconds); text && !birthdayShape(*text)) std::abort();

    const std::string cleaned = vantor::ContactRules::cleanLabel(label);
    if (cleaned.size() > label.size() || label.find(cleaned) == std::string::npos) std::abort();
    (void)vantor::ContactRules::displayName(birthday, label, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, label, birthday);
    return 0;
}
