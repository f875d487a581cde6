// Every header of what vemo-stream needs of the operating system, for the
// files that have not yet named the ones they use; include those instead.
#pragma once

#include "library/exports.h"
#include "os/files.h"
#include "os/private_folder.h"
#include "os/sha512.h"
#include "os/signals.h"
#include "os/standard_streams.h"
