#include "private_lock_objects.h"

namespace board::test {

// A Windows named object goes with its last handle.
void RemoveNamedObject(std::string const&) {}

}  // namespace board::test
