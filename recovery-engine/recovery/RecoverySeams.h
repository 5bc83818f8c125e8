#pragma once

#include <functional>

namespace vantor {

// Points inside a recovery where a test can stop the process (to show that
// the next start undoes what was left) or count events. Nothing is called
// unless a hook is installed; production code never installs one.
enum class RecoverySeam {
    folderCreated,        // a destination folder was made, before it is recorded
    nameChosen,           // a free name was handed out, before the file is created
    journalLineStarted,   // half of a journal line is in the file
    entryRecorded,        // a journal entry is in memory and in the file
    journalFlushed,       // the journal file was flushed to stable storage
    fileHalfWritten,      // a recovered file holds half of its bytes
    copyHalfDone,         // a copied recording holds part of its bytes
};

using RecoverySeamHook = std::function<void(RecoverySeam)>;

// Installs (or, with an empty hook, removes) the process-wide hook. Install
// it before a run starts, never during one.
void setRecoverySeamHook(RecoverySeamHook hook);

// Calls the hook when one is installed.
void recoverySeam(RecoverySeam seam);
bool recoverySeamInstalled();

}  // namespace vantor
