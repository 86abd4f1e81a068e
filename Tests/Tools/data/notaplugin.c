/* A shared library without the plug-in's exports. */
int NotAPlugin(void) { return 0; }
