/* A module of nothing but one entry point, built beside the platform tests
   for the module-folder tests to load. */
__attribute__((visibility("default"))) int PlatformBesideModuleAnswer(void);
int PlatformBesideModuleAnswer(void) { return 42; }
