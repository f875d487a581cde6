// The lock registry's named mutex and section under names of this test
// process alone, so that holding the mutex or a channel lock here cannot
// disturb other processes on the machine that use the real ones, and their
// locks cannot disturb these tests. Every table created while an instance
// lives uses them; its end restores the real names and removes the objects.
#pragma once

#include <string>

namespace board::test {

class PrivateLockObjects {
public:
    PrivateLockObjects();
    ~PrivateLockObjects();
    PrivateLockObjects(PrivateLockObjects const&) = delete;
    PrivateLockObjects& operator=(PrivateLockObjects const&) = delete;

    std::string const& mutexName() const { return mutexName_; }

private:
    std::string mutexName_;
    std::string sectionName_;
};

// Removes what a named object leaves behind once no process holds it: its
// file on POSIX, nothing on Windows (one implementation per system).
void RemoveNamedObject(std::string const& name);

}  // namespace board::test
