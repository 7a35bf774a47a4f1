/*
 * Does nothing, as a write to a closed pipe merely fails here.
 */
#include "platform/console.h"

void KeepRunningWhenOutputCloses() {}
