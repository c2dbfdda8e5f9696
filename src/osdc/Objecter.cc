#include "osdc/Objecter.h"
