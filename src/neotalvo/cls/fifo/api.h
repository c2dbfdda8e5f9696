// The parts of the client API that the FIFO client builds on, in one place.
#pragma once

#include "neotalvo/TALVO.h"
