#include "decoders/probe.h"
