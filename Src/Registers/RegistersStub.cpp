// Placeholder until the register read lands: every request fails.
#include "Registers/Registers.h"

int GetThreadRegs(uint32_t, const char*, void*, uint8_t*, const char*, uint32_t) { return -1; }
int GetThreadRegs64(uint32_t, const char*, void*, uint8_t*, const char*, uint32_t) { return -1; }
