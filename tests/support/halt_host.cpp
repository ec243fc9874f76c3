// Host halt: unwinds to the test instead of spinning.
#include "loader/halt.h"
#include "tests/support/host_halt.h"

void halt() { throw loader_halted{}; }
