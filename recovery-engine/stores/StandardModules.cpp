#include "recovery-engine/stores/StandardModules.h"

#include "recovery-engine/stores/ContactsModule.h"

namespace vantor::StandardModules {

std::vector<std::shared_ptr<const VantorModule>> all() {
    return {std::make_shared<ContactsModule>()};
}

}  // namespace vantor::StandardModules
