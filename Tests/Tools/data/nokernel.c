/* A program with debug information and no FreeRTOS kernel. */
int counter = 3;
struct point {
    int x, y;
} origin;
int start(void) { return counter + origin.x; }
