#pragma once

#include <memory>
#include <vector>

#include "recovery-engine/sources/VantorModule.h"

namespace vantor::StandardModules {

// A new list of the standard store readers, in their fixed order: Contacts,
// Safari, Calendar and Reminders, Voice Memos.
std::vector<std::shared_ptr<const VantorModule>> all();

}  // namespace vantor::StandardModules
