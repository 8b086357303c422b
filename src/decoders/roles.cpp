#include "decoders/manager.h"
