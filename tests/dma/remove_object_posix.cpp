/*
 * Unlinks the POSIX shared memory name; a failed unlink is ignored.
 */
#include <sys/mman.h>

#include "private_lock_objects.h"

namespace board::test {

void RemoveNamedObject(std::string const& name) { ::shm_unlink(name.c_str()); }

}  // namespace board::test
