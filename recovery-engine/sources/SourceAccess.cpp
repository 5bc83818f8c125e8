#include "recovery-engine/sources/SourceAccess.h"

#include <sys/stat.h>

namespace vantor {

bool SourceAccess::hasStore(const std::string& name, const StoreFile& beside) const {
    try {
        const auto file = companionFile(name, beside);
        if (!file) return false;
        // The size of what the file holds: a link inside the tree is measured by
        // its target, which the access has already confined to the tree.
        struct stat st{};
        if (::stat(file->url.c_str(), &st) != 0) return false;
        return st.st_size > 0;
    } catch (...) {
        return false;
    }
}

}  // namespace vantor
