/* The kernel's symbols in a program built for the build machine: its ELF names no ARM core. */
struct tskTaskControlBlock {
    volatile unsigned *pxTopOfStack;
    char pcTaskName[16];
};
struct tskTaskControlBlock *volatile pxCurrentTCB;
int start(void) { return pxCurrentTCB != 0; }
