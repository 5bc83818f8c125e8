#pragma once

#include <unicode/locid.h>

namespace testsupport {

// Sets ICU's default locale for as long as it lives (a test or a fixture),
// so that grouped numbers and dates read the same on every machine.
class ScopedICULocale {
public:
    explicit ScopedICULocale(const char* name) : saved_(icu::Locale::getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
    }
    ~ScopedICULocale() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }
    ScopedICULocale(const ScopedICULocale&) = delete;
    ScopedICULocale& operator=(const ScopedICULocale&) = delete;

private:
    icu::Locale saved_;
};

}  // namespace testsupport
