// The termination watch is in os/signals.h now; this stays for the files
// that have not yet named it.
#pragma once

#include "os/signals.h"
