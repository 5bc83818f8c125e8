/*
 * Each call makes new module objects held through shared pointers to const, so lists from separate
 * calls share no module, and their order is the order of this initializer.
 */
#include "recovery-engine/stores/StandardModules.h"

#include "recovery-engine/stores/CalendarRemindersModule.h"
#include "recovery-engine/stores/ContactsModule.h"
#include "recovery-engine/stores/SafariModule.h"
#include "recovery-engine/stores/VoiceMemosModule.h"

namespace vantor::StandardModules {

std::vector<std::shared_ptr<const VantorModule>> all() {
    return {std::make_shared<ContactsModule>(), std::make_shared<SafariModule>(),
            std::make_shared<CalendarRemindersModule>(), std::make_shared<VoiceMemosModule>()};
}

}  // namespace vantor::StandardModules
