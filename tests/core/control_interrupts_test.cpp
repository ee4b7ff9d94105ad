// (being written)
#include "machine_fixture.h"
