// Two points where a call meets exhausted memory that tests cannot reach with real sizes: the
// scratch matrix of a weight derivative and the creation of a built-in host array. The module
// defines both weakly as never refusing; only the tests' fault library (tests/support/faults)
// defines them to refuse on request, and nothing that ships links it.
#pragma once

namespace netjac {

// True when the scratch allocation about to be made is to fail as if memory were exhausted.
bool scratchAllocationRefused();
// True when the host array about to be created is to fail as if memory were exhausted.
bool arrayCreationRefused();

}  // namespace netjac
