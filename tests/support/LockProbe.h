// Looking at a lock from another thread.
#pragma once

#include "pal/CriticalSection.h"

namespace qel::test {

// Whether another thread could take the section now (it is released again at once).
bool takenByAnotherThread(CriticalSection& section);

}  // namespace qel::test
