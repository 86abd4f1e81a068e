// stb_sprintf compiled once for the formatter benchmark.
#define STB_SPRINTF_IMPLEMENTATION
#include "stb_sprintf.h"
